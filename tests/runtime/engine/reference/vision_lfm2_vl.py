"""The independent reference of the vision-language architecture lfm2_vl,
written from the architecture's description, in float64 and without caches.

Image input (preprocessor_config.json): an image whose sides are already
multiples of encoder_patch_size * downsample_factor and whose token count
(patches / downsample_factor^2) lies within min_image_tokens ..
max_image_tokens (the comparison's images are) is rescaled to [0, 1],
normalized by image_mean / image_std and cut into encoder_patch_size squares,
row-major; one patch is flattened as (row, column, channel).

Vision tower (vision_config, a SigLIP 2 encoder): a linear patch embedding;
the num_patches position table, seen as a side x side grid, resized to the
patch grid by torch's bilinear interpolation with antialiasing (corners not
aligned) and added; num_hidden_layers encoder layers (the first
vision_feature_layer + 1 when that is not -1): x += out_proj(attention(
layer_norm1(x))) with q/k/v projections and no positions, x += fc2(
hidden_act(fc1(layer_norm2(x)))), LayerNorm eps layer_norm_eps; then
post_layernorm.

Projector: the [grid_h, grid_w, hidden] features are pixel-unshuffled by
downsample_factor f (the reshape / permute sequence of the original model:
merged block (i, j) holds patches (i*f + r, j*f + c) in r, c order), then
LayerNorm (eps 1e-5, unless projector_use_layernorm is false), linear_1,
GELU (erf), linear_2.

Language model (text_config): the LFM2 decoder of models.py under
language_model.model.; image features replace the embeddings of the image
tokens in order; positions are the plain token positions.
"""

import json
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

from models import greedy_with, lfm2
from ops import linear
from vision import _activation, gelu_erf, layer_norm


def _settings(folder):
    for name in ("preprocessor_config.json", "processor_config.json"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                pre = json.load(f)
            return pre.get("image_processor", pre)
    return {}


def pixel_values(folder, image):
    """(pixels [patches, P * P * 3], (grid_h, grid_w))."""
    pre = _settings(folder)
    P, f = pre.get("encoder_patch_size", 16), pre.get("downsample_factor", 2)
    h, w, _ = image.shape
    tokens = (h // (P * f)) * (w // (P * f))
    if h % (P * f) or w % (P * f) or not pre.get("min_image_tokens", 64) <= tokens <= pre.get("max_image_tokens", 256):
        raise ValueError("the reference takes images already of a size the processor keeps")
    mean = torch.tensor(pre.get("image_mean", [0.5] * 3), dtype=torch.float64)
    std = torch.tensor(pre.get("image_std", [0.5] * 3), dtype=torch.float64)
    x = torch.from_numpy(image.astype(np.float64)) * pre.get("rescale_factor", 1 / 255)
    x = (x - mean) / std  # [H, W, C]
    gh, gw = h // P, w // P
    x = x.reshape(gh, P, gw, P, 3).permute(0, 2, 1, 3, 4)
    return x.reshape(gh * gw, P * P * 3), (gh, gw)


def vision_tower(ckpt, pixels, grid):
    """Feature rows [tokens, text hidden] of one picture."""
    cfg = ckpt.config
    v = cfg["vision_config"]
    hidden, heads = v["hidden_size"], v["num_attention_heads"]
    D = hidden // heads
    eps = v.get("layer_norm_eps", 1e-6)
    act = _activation(v.get("hidden_act"))
    depth = v["num_hidden_layers"]
    layer = cfg.get("vision_feature_layer", -1)
    if layer != -1:
        depth = len(range(depth)[: layer + 1]) if layer >= 0 else depth + layer + 1
    p = "vision_tower."
    x = linear(pixels, ckpt.get(p + "embeddings.patch_embedding.weight")) + ckpt.get(
        p + "embeddings.patch_embedding.bias")
    gh, gw = grid
    table = ckpt.get(p + "embeddings.position_embedding.weight")
    side = int(round(math.sqrt(table.shape[0])))
    table = table.reshape(side, side, hidden).permute(2, 0, 1)[None]
    resized = F.interpolate(table, size=(gh, gw), mode="bilinear", align_corners=False, antialias=True)
    x = x + resized.reshape(hidden, gh * gw).transpose(0, 1)
    N = x.shape[0]
    for i in range(depth):
        b = "%sencoder.layers.%d." % (p, i)

        def proj(name, y):
            return linear(y, ckpt.get(b + "self_attn.%s.weight" % name)) + ckpt.get(b + "self_attn.%s.bias" % name)

        y = layer_norm(x, ckpt.get(b + "layer_norm1.weight"), ckpt.get(b + "layer_norm1.bias"), eps)
        q, k, vv = (proj(n, y).reshape(N, heads, D) for n in ("q_proj", "k_proj", "v_proj"))
        scores = torch.einsum("thd,shd->hts", q, k) / math.sqrt(D)
        a = torch.einsum("hts,shd->thd", torch.softmax(scores, dim=-1), vv).reshape(N, hidden)
        x = x + proj("out_proj", a)
        y = layer_norm(x, ckpt.get(b + "layer_norm2.weight"), ckpt.get(b + "layer_norm2.bias"), eps)
        y = act(linear(y, ckpt.get(b + "mlp.fc1.weight")) + ckpt.get(b + "mlp.fc1.bias"))
        x = x + linear(y, ckpt.get(b + "mlp.fc2.weight")) + ckpt.get(b + "mlp.fc2.bias")
    x = layer_norm(x, ckpt.get(p + "post_layernorm.weight"), ckpt.get(p + "post_layernorm.bias"), eps)

    # Pixel unshuffle, as the original model writes it (it names the first
    # spatial axis "width").
    f = cfg.get("downsample_factor", 2)
    feat = x.reshape(1, gh, gw, hidden)
    n, wdt, hgt, c = feat.shape
    feat = feat.reshape(n, wdt, hgt // f, c * f).permute(0, 2, 1, 3)
    feat = feat.reshape(n, hgt // f, wdt // f, c * f * f).permute(0, 2, 1, 3)
    feat = feat.reshape(-1, c * f * f)
    m = "multi_modal_projector."
    if cfg.get("projector_use_layernorm", True):
        feat = layer_norm(feat, ckpt.get(m + "layer_norm.weight"), ckpt.get(m + "layer_norm.bias"), 1e-5)
    y = gelu_erf(linear(feat, ckpt.get(m + "linear_1.weight")) + ckpt.get(m + "linear_1.bias"))
    return linear(y, ckpt.get(m + "linear_2.weight")) + ckpt.get(m + "linear_2.bias")


class _Decoder:
    """The checkpoint as models.lfm2 reads a text model: the text settings,
    "model.*" names mapped to "language_model.model.*", and an embedding
    table extended by the image's feature rows (the image tokens are given
    the ids after the vocabulary, so each picks its own row); the output head
    stays the vocabulary's."""

    def __init__(self, ckpt, features):
        self.ckpt = ckpt
        self.config = dict(ckpt.text_config())
        self.table = ckpt.get("language_model.model.embed_tokens.weight")
        self.extended = torch.cat([self.table, features], dim=0)

    def has(self, name):
        return name == "lm_head.weight" or self.ckpt.has("language_model." + name)

    def get(self, name):
        if name == "model.embed_tokens.weight":
            return self.extended
        if name == "lm_head.weight":
            head = "language_model.lm_head.weight"
            return self.ckpt.get(head) if self.ckpt.has(head) else self.table
        return self.ckpt.get("language_model." + name)


def forward(ckpt, tokens, features):
    image = ckpt.config.get("image_token_id", ckpt.config.get("image_token_index"))
    vocab = ckpt.text_config()["vocab_size"]
    ids, k = [], 0
    for t in tokens:
        if t == image and k < features.shape[0]:
            ids.append(vocab + k)
            k += 1
        else:
            ids.append(t)
    return lfm2(_Decoder(ckpt, features), ids)


def run(ckpt, prompt, image, count):
    """Pixel values, features, the prompt's logits and `count` greedy steps
    (whole sequence recomputed at each)."""
    pixels, grid = pixel_values(ckpt.folder, image)
    features = vision_tower(ckpt, pixels, grid)
    prompt_logits, steps = greedy_with(lambda tokens: forward(ckpt, tokens, features), prompt, count)
    return {"pixels": pixels, "features": features, "deep": [], "prompt_logits": prompt_logits, "steps": steps}
