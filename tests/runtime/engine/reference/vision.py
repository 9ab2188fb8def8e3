"""The independent reference of the vision-language architecture qwen3_vl,
written from the architecture's description, in float64 and without caches.

Image input (preprocessor_config.json): an image already of a size whose sides
are multiples of patch_size * merge_size (the comparison's images are) is
rescaled to [0, 1], normalized by image_mean / image_std, repeated
temporal_patch_size times along time, and cut into patch_size squares. The
patches are ordered by merge blocks: block rows, block columns, then the
merge_size x merge_size patches of a block row by row; one patch is flattened
as (channel, time, row, column).

Vision tower (vision_config): the patch embedding is a 3D convolution whose
kernel equals its stride, i.e. one linear map per patch (MLX stores its kernel
as [out, time, row, column, channel]); a learned num_position_embeddings table,
seen as a side x side grid, is interpolated bilinearly with the corners
aligned (source coordinate i * (side - 1) / (n - 1)) to the patch grid and
added. Each block: x += proj(attention(LayerNorm1(x))), x += fc2(act(fc1(
LayerNorm2(x)))), LayerNorm eps 1e-6, act = hidden_act. Attention sees every
patch of the image; q and k are rotated with 2D positions: of the head's
dimension D, the first D/4 rotation frequencies theta^(-2i/(D/2)) (theta
10000) turn with the patch's row, the next D/4 with its column, in the
split-halves pairing (i with i + D/2). The merger LayerNorms each patch, joins
the merge_size^2 patches of a block into one row, and applies fc1, exact
GELU, fc2. After each block listed in deepstack_visual_indexes a deepstack
merger (the same, but normalizing the joined row) gives one deep feature.

Language model (text_config): the Qwen 3 decoder (RMSNorm pre-norm, q/k RMS
norms per head, grouped-query attention, SwiGLU). Image features replace the
embeddings at the image tokens; deep feature j is added to the hidden states
at those tokens after layer j. Rotary positions are 3D (time, row, column): a
text token has three equal positions, continuing after the largest position
used so far; the image block of a t x h x w merged grid starting at s gives
its token (a, b, c) the positions (s + a, s + b, s + c). Frequency i of the
D/2 goes to the row axis when i % 3 == 1 and i < 3 * mrope_section[1], to the
column axis when i % 3 == 2 and i < 3 * mrope_section[2], else to time.
"""

import json
import math
import os

import numpy as np
import torch

from ops import attention, gelu_tanh, linear, rms_norm, silu, swiglu


def read_ppm(path):
    """A binary PPM (P6, 8-bit) as a uint8 [H, W, 3] array."""
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    if parts[0] != b"P6" or int(parts[3]) != 255:
        raise ValueError("not an 8-bit P6 file: " + path)
    w, h = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][: w * h * 3], dtype=np.uint8).reshape(h, w, 3)


def write_ppm(path, image):
    h, w, _ = image.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(np.ascontiguousarray(image, dtype=np.uint8).tobytes())


def pixel_values(folder, image):
    """(pixels [patches, 3 * T * P * P], (grid_t, grid_h, grid_w))."""
    with open(os.path.join(folder, "preprocessor_config.json"), encoding="utf-8") as f:
        pre = json.load(f)
    P, T, M = pre["patch_size"], pre["temporal_patch_size"], pre["merge_size"]
    h, w, _ = image.shape
    if h % (P * M) or w % (P * M):
        raise ValueError("the reference takes images already sized to multiples of patch * merge")
    mean = torch.tensor(pre["image_mean"], dtype=torch.float64)
    std = torch.tensor(pre["image_std"], dtype=torch.float64)
    x = torch.from_numpy(image.astype(np.float64)) * pre.get("rescale_factor", 1 / 255)
    x = ((x - mean) / std).permute(2, 0, 1)  # [C, H, W]
    x = x[None].repeat(T, 1, 1, 1)  # [T, C, H, W]
    gh, gw = h // P, w // P
    x = x.reshape(T, 3, gh // M, M, P, gw // M, M, P)
    # -> [block row, block col, inner row, inner col, C, T, P, P]
    x = x.permute(2, 5, 3, 6, 1, 0, 4, 7)
    return x.reshape(gh * gw, 3 * T * P * P), (1, gh, gw)


def layer_norm(x, w, b, eps=1e-6):
    mean = x.mean(dim=-1, keepdim=True)
    var = ((x - mean) ** 2).mean(dim=-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w + b


def gelu_erf(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def _activation(name):
    if name in (None, "gelu"):
        return gelu_erf
    if name in ("gelu_pytorch_tanh", "gelu_new", "gelu_fast"):
        return gelu_tanh
    raise ValueError("activation " + name)


def _rotate(x, angles):
    """x [N, H, D] rotated in split halves by angles [N, D/2]."""
    half = x.shape[-1] // 2
    cos, sin = torch.cos(angles)[:, None, :], torch.sin(angles)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)


def _merge_order(grid_h, grid_w, M):
    """(row, column) of each patch in merge-block order."""
    rows, cols = [], []
    for br in range(grid_h // M):
        for bc in range(grid_w // M):
            for ir in range(M):
                for ic in range(M):
                    rows.append(br * M + ir)
                    cols.append(bc * M + ic)
    return torch.tensor(rows), torch.tensor(cols)


def vision_tower(ckpt, pixels, grid):
    """(features [tokens, out], [deep features])."""
    v = ckpt.config["vision_config"]
    C, T, P, M = v.get("in_channels", 3), v["temporal_patch_size"], v["patch_size"], v["spatial_merge_size"]
    hidden, heads = v["hidden_size"], v["num_heads"]
    D = hidden // heads
    act = _activation(v.get("hidden_act"))
    p = "vision_tower."
    kernel = ckpt.get(p + "patch_embed.proj.weight")  # [out, T, P, P, C]
    kernel = kernel.permute(0, 4, 1, 2, 3).reshape(hidden, C * T * P * P)
    x = linear(pixels, kernel) + ckpt.get(p + "patch_embed.proj.bias")
    _, gh, gw = grid
    rows, cols = _merge_order(gh, gw, M)

    table = ckpt.get(p + "pos_embed.weight")
    side = int(round(math.sqrt(table.shape[0])))
    table = table.reshape(side, side, hidden)
    ys = torch.linspace(0, side - 1, gh, dtype=torch.float64) if gh > 1 else torch.zeros(1, dtype=torch.float64)
    xs = torch.linspace(0, side - 1, gw, dtype=torch.float64) if gw > 1 else torch.zeros(1, dtype=torch.float64)
    y0, x0 = ys.floor().long(), xs.floor().long()
    y1, x1 = (y0 + 1).clamp(max=side - 1), (x0 + 1).clamp(max=side - 1)
    dy, dx = (ys - y0)[:, None, None], (xs - x0)[None, :, None]
    grid_pos = (table[y0][:, x0] * (1 - dy) * (1 - dx) + table[y0][:, x1] * (1 - dy) * dx
                + table[y1][:, x0] * dy * (1 - dx) + table[y1][:, x1] * dy * dx)
    x = x + grid_pos[rows, cols]

    quarter = D // 4
    inv = 10000.0 ** (-torch.arange(quarter, dtype=torch.float64) * 2.0 / (D // 2))
    angles = torch.cat([rows[:, None].double() * inv, cols[:, None].double() * inv], dim=-1)

    def merger(name, x, post):
        wide = hidden * M * M
        if post:
            y = layer_norm(x.reshape(-1, wide), ckpt.get(name + "norm.weight"), ckpt.get(name + "norm.bias"))
        else:
            y = layer_norm(x, ckpt.get(name + "norm.weight"), ckpt.get(name + "norm.bias")).reshape(-1, wide)
        y = gelu_erf(linear(y, ckpt.get(name + "linear_fc1.weight")) + ckpt.get(name + "linear_fc1.bias"))
        return linear(y, ckpt.get(name + "linear_fc2.weight")) + ckpt.get(name + "linear_fc2.bias")

    N = x.shape[0]
    deep_layers = v.get("deepstack_visual_indexes") or []
    deep = [None] * len(deep_layers)
    for i in range(v["depth"]):
        b = "%sblocks.%d." % (p, i)
        y = layer_norm(x, ckpt.get(b + "norm1.weight"), ckpt.get(b + "norm1.bias"))
        qkv = (linear(y, ckpt.get(b + "attn.qkv.weight")) + ckpt.get(b + "attn.qkv.bias")).reshape(N, 3, heads, D)
        q, k, vv = _rotate(qkv[:, 0], angles), _rotate(qkv[:, 1], angles), qkv[:, 2]
        scores = torch.einsum("thd,shd->hts", q, k) / math.sqrt(D)
        a = torch.einsum("hts,shd->thd", torch.softmax(scores, dim=-1), vv).reshape(N, hidden)
        x = x + linear(a, ckpt.get(b + "attn.proj.weight")) + ckpt.get(b + "attn.proj.bias")
        y = layer_norm(x, ckpt.get(b + "norm2.weight"), ckpt.get(b + "norm2.bias"))
        y = act(linear(y, ckpt.get(b + "mlp.linear_fc1.weight")) + ckpt.get(b + "mlp.linear_fc1.bias"))
        x = x + linear(y, ckpt.get(b + "mlp.linear_fc2.weight")) + ckpt.get(b + "mlp.linear_fc2.bias")
        for j, layer in enumerate(deep_layers):
            if layer == i:
                deep[j] = merger("%sdeepstack_merger_list.%d." % (p, j), x, True)
    return merger(p + "merger.", x, False), deep


def positions(ckpt, tokens, merged_grid):
    """[T, 3] rotary positions (time, row, column)."""
    image = ckpt.config["image_token_id"]
    t_, h_, w_ = merged_grid
    out, nxt, k, start = [], 0, 0, 0
    for tok in tokens:
        if tok == image and k < t_ * h_ * w_:
            if k == 0:
                start = nxt
            out.append((start + k // (h_ * w_), start + (k // w_) % h_, start + k % w_))
            k += 1
            if k == t_ * h_ * w_:
                nxt = start + max(t_, h_, w_)
        else:
            out.append((nxt, nxt, nxt))
            nxt += 1
    return torch.tensor(out, dtype=torch.float64)


def forward(ckpt, tokens, features, deep, merged_grid):
    c = ckpt.text_config()
    n, H = c["num_hidden_layers"], c["num_attention_heads"]
    Hkv = c.get("num_key_value_heads", H)
    D = c.get("head_dim") or c["hidden_size"] // H
    eps = c.get("rms_norm_eps", 1e-6)
    theta = c.get("rope_theta", 5000000.0)
    section = (c.get("rope_scaling") or {}).get("mrope_section", [24, 20, 20])
    T = len(tokens)
    pos = positions(ckpt, tokens, merged_grid)
    axis = [1 if (i % 3 == 1 and i < 3 * section[1]) else 2 if (i % 3 == 2 and i < 3 * section[2]) else 0
            for i in range(D // 2)]
    inv = theta ** (-torch.arange(D // 2, dtype=torch.float64) * 2.0 / D)
    angles = pos[:, axis] * inv[None, :]

    p = "language_model.model."
    h = ckpt.get(p + "embed_tokens.weight")[torch.tensor(tokens, dtype=torch.long)].clone()
    rows = [i for i, t in enumerate(tokens) if t == ckpt.config["image_token_id"]][: features.shape[0]]
    h[rows] = features[: len(rows)]
    for i in range(n):
        l = "%slayers.%d." % (p, i)
        x = rms_norm(h, ckpt.get(l + "input_layernorm.weight"), eps)
        q = linear(x, ckpt.get(l + "self_attn.q_proj.weight")).view(T, H, D)
        k = linear(x, ckpt.get(l + "self_attn.k_proj.weight")).view(T, Hkv, D)
        v = linear(x, ckpt.get(l + "self_attn.v_proj.weight")).view(T, Hkv, D)
        q = _rotate(rms_norm(q, ckpt.get(l + "self_attn.q_norm.weight"), eps), angles)
        k = _rotate(rms_norm(k, ckpt.get(l + "self_attn.k_norm.weight"), eps), angles)
        a = attention(q, k, v, D ** -0.5).reshape(T, H * D)
        h = h + linear(a, ckpt.get(l + "self_attn.o_proj.weight"))
        x = rms_norm(h, ckpt.get(l + "post_attention_layernorm.weight"), eps)
        h = h + swiglu(x, ckpt.get(l + "mlp.gate_proj.weight"), ckpt.get(l + "mlp.up_proj.weight"),
                       ckpt.get(l + "mlp.down_proj.weight"))
        if i < len(deep):
            h[rows] = h[rows] + deep[i][: len(rows)]
    h = rms_norm(h, ckpt.get(p + "norm.weight"), eps)
    head = "language_model.lm_head.weight"
    return linear(h, ckpt.get(head if ckpt.has(head) else p + "embed_tokens.weight"))


def run(ckpt, prompt, image, count):
    """Everything the comparison checks: pixel values, features, deep
    features, the prompt's logits and `count` greedy steps (whole sequence
    recomputed at each)."""
    pixels, grid = pixel_values(ckpt.folder, image)
    features, deep = vision_tower(ckpt, pixels, grid)
    M = ckpt.config["vision_config"]["spatial_merge_size"]
    merged = (grid[0], grid[1] // M, grid[2] // M)
    tokens = list(prompt)
    logits = forward(ckpt, tokens, features, deep, merged)
    prompt_logits, steps = logits, []
    for _ in range(count):
        last = logits[-1]
        top = torch.topk(last, 2)
        steps.append({"token": int(top.indices[0]), "margin": float(top.values[0] - top.values[1]), "logits": last})
        tokens.append(int(top.indices[0]))
        logits = forward(ckpt, tokens, features, deep, merged)
    return {"pixels": pixels, "features": features, "deep": deep, "prompt_logits": prompt_logits, "steps": steps}
