"""The independent reference of the tiled vision-language architecture
smolvlm, written from the architecture's description, in float64 and without
caches.

Image input (preprocessor_config.json, vision_config, scale_factor): with
do_resize the image's longest edge becomes size.longest_edge and the other
side follows the aspect ratio (truncated, then rounded up to even); then each
side goes up to a multiple of the tile (max_image_size.longest_edge), the
longer side first and the shorter following the new aspect ratio. An image
larger than one tile is cut into rows x cols tiles (row by row), and the whole
image resized to one tile comes last (the global view). Resizing is separable:
output sample i of an axis reduced (or enlarged) by s = in / out sits at
(i + 0.5) * s and weighs source sample j by max(0, 1 - |j + 0.5 - centre| /
max(1, s)), the weights of the samples inside the image normalized to one;
the result is rounded to 8 bits once (halves up). Each picture is cut into patch x patch
squares row by row (a remainder of the tile past the last whole patch left
out), a patch flattened (channel, row, column) after rescaling and
normalizing.

Vision tower: one linear map per patch (the convolution; MLX stores its
kernel [out, row, column, channel]) plus the learned position of the patch
in its picture; encoder layers x += out_proj(attention(layer_norm1(x))),
x += fc2(act(fc1(layer_norm2(x)))) with attention over the patches of one
picture (no positions inside); a final LayerNorm. The connector folds each
s x s block of a picture's side x side patches into one row (the block's
patches row by row, concatenated) and projects it (no bias).

Prompt: for each tile <fake_token_around_image> <row_r_col_c> and its image
tokens, a line break after each row of tiles; a line break, then
<fake_token_around_image> <global-img>, the global view's tokens,
<fake_token_around_image>. Features replace the image tokens' embeddings in
order; the decoder is Llama (RMSNorm, SwiGLU, grouped-query attention,
rotary positions 0, 1, 2, ... in the split-halves form).
"""

import json
import math
import os

import numpy as np
import torch

from models import greedy_with
from ops import attention, gelu_tanh, linear, rms_norm, rope, swiglu
from vision import gelu_erf, layer_norm


def _read_pre(folder):
    path = os.path.join(folder, "preprocessor_config.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _taps(n_in, n_out):
    """[n_out, n_in] weights of one axis."""
    s = n_in / n_out
    support = max(1.0, s)
    w = np.zeros((n_out, n_in))
    for i in range(n_out):
        centre = (i + 0.5) * s
        for j in range(n_in):
            w[i, j] = max(0.0, 1.0 - abs(j + 0.5 - centre) / support)
        w[i] /= w[i].sum()
    return w


def resize(image, width, height):
    h, w, _ = image.shape
    if (w, h) == (width, height):
        return image
    wy, wx = _taps(h, height), _taps(w, width)
    out = np.einsum("yh,hwc,xw->yxc", wy, image.astype(np.float64), wx)
    # Halves round up; the margin absorbs the sums' rounding at exact halves.
    return np.clip(np.floor(out + 0.5 + 1e-7), 0, 255).astype(np.uint8)


def _even_longest(h, w, longest):
    aspect = w / h
    if w >= h:
        w = longest
        h = int(w / aspect)
        h += h % 2
    else:
        h = longest
        w = int(h * aspect)
        w += w % 2
    return max(h, 1), max(w, 1)


def _below(h, w, limit=4096):
    aspect = w / h
    if w >= h and w > limit:
        w = limit
        h = int(w / aspect)
    elif h > w and h > limit:
        h = limit
        w = int(h * aspect)
    return max(h, 1), max(w, 1)


def _tile_multiples(h, w, tile):
    aspect = w / h
    if w >= h:
        w = math.ceil(w / tile) * tile
        h = math.ceil(int(w / aspect) / tile) * tile
    else:
        h = math.ceil(h / tile) * tile
        w = math.ceil(int(h * aspect) / tile) * tile
    return max(h, tile), max(w, tile)


def pictures(folder, config, image):
    """(list of tile x tile uint8 pictures, rows, cols)."""
    pre = _read_pre(folder)
    tile = config["vision_config"]["image_size"]
    h, w, _ = image.shape
    if pre.get("do_resize", True):
        h, w = _even_longest(h, w, (pre.get("size") or {}).get("longest_edge", 4 * tile))
        h, w = _below(h, w)
    if not pre.get("do_image_splitting", True):
        return [resize(image, tile, tile)], 0, 0
    h, w = _tile_multiples(h, w, tile)
    whole = resize(image, w, h)
    out, rows, cols = [], 0, 0
    if h > tile or w > tile:
        rows, cols = h // tile, w // tile
        out = [whole[r * tile:(r + 1) * tile, c * tile:(c + 1) * tile] for r in range(rows) for c in range(cols)]
    out.append(resize(whole, tile, tile))
    return out, rows, cols


def pixel_values(folder, config, image):
    """(pixels [pictures * side^2, 3 * P * P], rows, cols)."""
    pre = _read_pre(folder)
    P = config["vision_config"]["patch_size"]
    mean = torch.tensor(pre.get("image_mean", [0.5] * 3), dtype=torch.float64)
    std = torch.tensor(pre.get("image_std", [0.5] * 3), dtype=torch.float64)
    pics, rows, cols = pictures(folder, config, image)
    out = []
    for pic in pics:
        x = torch.from_numpy(pic.astype(np.float64)) * pre.get("rescale_factor", 1 / 255)
        x = ((x - mean) / std).permute(2, 0, 1)  # [C, H, W]
        side = x.shape[1] // P
        x = x[:, : side * P, : side * P]  # the convolution leaves a remainder out
        x = x.reshape(3, side, P, side, P).permute(1, 3, 0, 2, 4)  # [row, col, C, P, P]
        out.append(x.reshape(side * side, 3 * P * P))
    return torch.cat(out), rows, cols


def _activation(name):
    return gelu_erf if name == "gelu" else gelu_tanh


def vision_features(ckpt, pixels):
    """[pictures * tokens per picture, text hidden]."""
    v = ckpt.config["vision_config"]
    hidden, heads, P = v["hidden_size"], v["num_attention_heads"], v["patch_size"]
    side = v["image_size"] // P
    s = ckpt.config.get("scale_factor", 2)
    eps = v.get("layer_norm_eps", 1e-6)
    act = _activation(v.get("hidden_act", "gelu_pytorch_tanh"))
    D = hidden // heads
    p = "vision_model."
    kernel = ckpt.get(p + "embeddings.patch_embedding.weight")  # [out, P, P, C]
    kernel = kernel.permute(0, 3, 1, 2).reshape(hidden, 3 * P * P)
    x = linear(pixels, kernel) + ckpt.get(p + "embeddings.patch_embedding.bias")
    n_pic = x.shape[0] // (side * side)
    x = x.reshape(n_pic, side * side, hidden) + ckpt.get(p + "embeddings.position_embedding.weight")[None]

    def lin(name, y):
        return linear(y, ckpt.get(name + ".weight")) + ckpt.get(name + ".bias")

    def norm(name, y):
        return layer_norm(y, ckpt.get(name + ".weight"), ckpt.get(name + ".bias"), eps)

    N = side * side
    for i in range(v["num_hidden_layers"]):
        l = "%sencoder.layers.%d." % (p, i)
        y = norm(l + "layer_norm1", x)
        q = lin(l + "self_attn.q_proj", y).reshape(n_pic, N, heads, D)
        k = lin(l + "self_attn.k_proj", y).reshape(n_pic, N, heads, D)
        vv = lin(l + "self_attn.v_proj", y).reshape(n_pic, N, heads, D)
        scores = torch.einsum("pthd,pshd->phts", q, k) / math.sqrt(D)
        a = torch.einsum("phts,pshd->pthd", torch.softmax(scores, dim=-1), vv).reshape(n_pic, N, hidden)
        x = x + lin(l + "self_attn.out_proj", a)
        y = norm(l + "layer_norm2", x)
        x = x + lin(l + "mlp.fc2", act(lin(l + "mlp.fc1", y)))
    x = norm(p + "post_layernorm", x)
    b = side // s
    x = x.reshape(n_pic, b, s, b, s, hidden).permute(0, 1, 3, 2, 4, 5).reshape(n_pic * b * b, s * s * hidden)
    return linear(x, ckpt.get("connector.modality_projection.proj.weight"))


def forward(ckpt, tokens, features):
    c = ckpt.text_config()
    n, H = c["num_hidden_layers"], c["num_attention_heads"]
    Hkv = c.get("num_key_value_heads", H)
    D = c.get("head_dim") or c["hidden_size"] // H
    eps = c.get("rms_norm_eps", 1e-6)
    theta = c.get("rope_theta", 10000.0)
    T = len(tokens)
    pos = list(range(T))
    p = "language_model."
    h = ckpt.get(p + "embed_tokens.weight")[torch.tensor(tokens, dtype=torch.long)].clone()
    rows = [i for i, t in enumerate(tokens) if t == ckpt.config["image_token_id"]][: features.shape[0]]
    h[rows] = features[: len(rows)]
    for i in range(n):
        l = "%slayers.%d." % (p, i)
        x = rms_norm(h, ckpt.get(l + "input_layernorm.weight"), eps)
        q = rope(linear(x, ckpt.get(l + "self_attn.q_proj.weight")).view(T, H, D), pos, D, theta)
        k = rope(linear(x, ckpt.get(l + "self_attn.k_proj.weight")).view(T, Hkv, D), pos, D, theta)
        v = linear(x, ckpt.get(l + "self_attn.v_proj.weight")).view(T, Hkv, D)
        a = attention(q, k, v, D ** -0.5).reshape(T, H * D)
        h = h + linear(a, ckpt.get(l + "self_attn.o_proj.weight"))
        x = rms_norm(h, ckpt.get(l + "post_attention_layernorm.weight"), eps)
        h = h + swiglu(x, ckpt.get(l + "mlp.gate_proj.weight"), ckpt.get(l + "mlp.up_proj.weight"),
                       ckpt.get(l + "mlp.down_proj.weight"))
    h = rms_norm(h, ckpt.get(p + "norm.weight"), eps)
    head = p + "lm_head.weight"
    return linear(h, ckpt.get(head if ckpt.has(head) else p + "embed_tokens.weight"))


def image_prompt(rows, cols, per_picture, ids):
    """The tokens standing for an image; ids maps each marker ("<image>",
    "<fake_token_around_image>", "<global-img>", "<row_r_col_c>", "\\n",
    "\\n\\n") to its token."""
    out = []
    for r in range(rows):
        for c in range(cols):
            out += [ids["<fake_token_around_image>"], ids["<row_%d_col_%d>" % (r + 1, c + 1)]]
            out += [ids["<image>"]] * per_picture
        out.append(ids["\n"] if r + 1 < rows else ids["\n\n"])
    out += [ids["<fake_token_around_image>"], ids["<global-img>"]] + [ids["<image>"]] * per_picture
    return out + [ids["<fake_token_around_image>"]]


def run(ckpt, prompt, image, count):
    """Pixel values, features, the prompt's logits and `count` greedy steps
    (whole sequence recomputed at each)."""
    pixels, _, _ = pixel_values(ckpt.folder, ckpt.config, image)
    features = vision_features(ckpt, pixels)
    prompt_logits, steps = greedy_with(lambda tokens: forward(ckpt, tokens, features), prompt, count)
    return {"pixels": pixels, "features": features, "deep": [], "prompt_logits": prompt_logits, "steps": steps}
