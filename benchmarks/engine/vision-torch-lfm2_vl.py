#!/usr/bin/env python3
"""PyTorch's CPU forward of an LFM2-VL vision tower of the given shapes
(float32, random weights): the linear patch embedding, the learned position
table resized to the patch grid (bilinear, antialiased), the SigLIP 2 encoder
layers (attention over every patch of a picture, GELU-tanh feed-forward), the
post norm, the 2 x 2 pixel unshuffle and the projector. Prints
"torch_tower_ms=<best of runs>".

  vision-torch-lfm2_vl.py CONFIG_JSON THREADS PICTURES GRID_H GRID_W [RUNS]
"""

import math

import torch
import torch.nn.functional as F

import torch_tower


def main():
    config, pictures, gh, gw, runs = torch_tower.arguments()
    v = config["vision_config"]
    h, heads, inter, depth = v["hidden_size"], v["num_attention_heads"], v["intermediate_size"], v["num_hidden_layers"]
    layer = config.get("vision_feature_layer", -1)
    if layer != -1:
        depth = min(layer + 1, depth) if layer >= 0 else depth + layer + 1
    P, side = v["patch_size"], int(round(math.sqrt(v["num_patches"])))
    f = config.get("downsample_factor", 2)
    text = (config.get("text_config") or config)["hidden_size"]
    proj = config["projector_hidden_size"]
    eps = v.get("layer_norm_eps", 1e-6)
    D = h // heads
    N = gh * gw
    wide = h * f * f
    g = torch.Generator().manual_seed(1)
    w = torch_tower.random_weights(g)

    def norm(n):
        return torch.ones(n), torch.zeros(n)

    patch = (w(h, 3 * P * P), torch.zeros(h))
    table = torch.randn(side * side, h, generator=g) * 0.1
    layers = [dict(n1=norm(h), n2=norm(h), q=(w(h, h), torch.zeros(h)), k=(w(h, h), torch.zeros(h)),
                   v=(w(h, h), torch.zeros(h)), o=(w(h, h), torch.zeros(h)),
                   fc1=(w(inter, h), torch.zeros(inter)), fc2=(w(h, inter), torch.zeros(h))) for _ in range(depth)]
    post = norm(h)
    projector = dict(n=norm(wide), l1=(w(proj, wide), torch.zeros(proj)), l2=(w(text, proj), torch.zeros(text)))
    pixels = [torch.randn(N, 3 * P * P, generator=g) for _ in range(pictures)]

    def picture(px):
        pos = F.interpolate(table.reshape(side, side, h).permute(2, 0, 1)[None], size=(gh, gw), mode="bilinear",
                            align_corners=False, antialias=True)
        x = F.linear(px, *patch) + pos.reshape(h, N).transpose(0, 1)
        for b in layers:
            y = F.layer_norm(x, (h,), *b["n1"], eps=eps)
            q, k, vv = (F.linear(y, *b[n]).reshape(N, heads, D).transpose(0, 1) for n in ("q", "k", "v"))
            scores = torch.softmax(torch.matmul(q, k.transpose(1, 2)) / math.sqrt(D), dim=-1)
            a = torch.matmul(scores, vv).transpose(0, 1).reshape(N, h)
            x = x + F.linear(a, *b["o"])
            y = F.layer_norm(x, (h,), *b["n2"], eps=eps)
            x = x + F.linear(F.gelu(F.linear(y, *b["fc1"]), approximate="tanh"), *b["fc2"])
        x = F.layer_norm(x, (h,), *post, eps=eps)
        x = x.reshape(gh // f, f, gw // f, f, h).permute(0, 2, 1, 3, 4).reshape(-1, wide)
        x = F.layer_norm(x, (wide,), *projector["n"], eps=1e-5)
        return F.linear(F.gelu(F.linear(x, *projector["l1"])), *projector["l2"])

    def tower():
        return [picture(px) for px in pixels]

    torch_tower.report(tower, runs)


if __name__ == "__main__":
    main()
