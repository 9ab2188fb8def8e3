#!/usr/bin/env python3
"""PyTorch's CPU forward of a Qwen 3 VL vision tower of the given shapes
(float32, random weights): patch embedding, learned positions, pre-norm blocks
with 2D-rotary attention over every patch and a GELU feed-forward, the 2 x 2
merger and the deep-feature mergers. Prints "torch_tower_ms=<best of runs>".

  vision-torch-qwen3_vl.py CONFIG_JSON THREADS PICTURES GRID_H GRID_W [RUNS]

(PICTURES is always 1 for this tower.)
"""

import math

import torch
import torch.nn.functional as F

import torch_tower


def main():
    config, _, gh, gw, runs = torch_tower.arguments()
    v = config["vision_config"]
    h, heads, inter, depth = v["hidden_size"], v["num_heads"], v["intermediate_size"], v["depth"]
    P, T, M, out = v["patch_size"], v["temporal_patch_size"], v["spatial_merge_size"], v["out_hidden_size"]
    D = h // heads
    N = gh * gw
    wide = h * M * M
    g = torch.Generator().manual_seed(1)
    w = torch_tower.random_weights(g)

    patch_w, patch_b = w(h, 3 * T * P * P), torch.zeros(h)
    pos = torch.randn(N, h, generator=g) * 0.1
    blocks = [dict(n1=(torch.ones(h), torch.zeros(h)), n2=(torch.ones(h), torch.zeros(h)),
                   qkv=(w(3 * h, h), torch.zeros(3 * h)), proj=(w(h, h), torch.zeros(h)),
                   fc1=(w(inter, h), torch.zeros(inter)), fc2=(w(h, inter), torch.zeros(h))) for _ in range(depth)]
    deep_layers = v.get("deepstack_visual_indexes") or []

    def merger_weights(norm):
        return dict(n=(torch.ones(norm), torch.zeros(norm)), fc1=(w(wide, wide), torch.zeros(wide)),
                    fc2=(w(out, wide), torch.zeros(out)))

    merger = merger_weights(h)
    deep = [merger_weights(wide) for _ in deep_layers]
    quarter = D // 4
    inv = 10000.0 ** (-torch.arange(quarter, dtype=torch.float32) * 2.0 / (D // 2))
    rows = torch.arange(gh).repeat_interleave(gw).float()
    cols = torch.arange(gw).repeat(gh).float()
    angles = torch.cat([rows[:, None] * inv, cols[:, None] * inv], dim=-1)
    emb = torch.cat([angles, angles], dim=-1)
    cos, sin = emb.cos()[:, None, :], emb.sin()[:, None, :]
    pixels = torch.randn(N, 3 * T * P * P, generator=g)

    def rotate(x):
        x1, x2 = x[..., : D // 2], x[..., D // 2:]
        return x * cos + torch.cat([-x2, x1], dim=-1) * sin

    def merge(m, x, post):
        if post:
            y = F.layer_norm(x.reshape(-1, wide), (wide,), *m["n"], eps=1e-6)
        else:
            y = F.layer_norm(x, (h,), *m["n"], eps=1e-6).reshape(-1, wide)
        return F.linear(F.gelu(F.linear(y, *m["fc1"])), *m["fc2"])

    def tower():
        x = F.linear(pixels, patch_w, patch_b) + pos
        feats = []
        for i, b in enumerate(blocks):
            y = F.layer_norm(x, (h,), *b["n1"], eps=1e-6)
            qkv = F.linear(y, *b["qkv"]).reshape(N, 3, heads, D)
            q, k, vv = rotate(qkv[:, 0]), rotate(qkv[:, 1]), qkv[:, 2]
            q, k, vv = q.transpose(0, 1), k.transpose(0, 1), vv.transpose(0, 1)
            scores = torch.softmax(torch.matmul(q, k.transpose(1, 2)) / math.sqrt(D), dim=-1)
            a = torch.matmul(scores, vv).transpose(0, 1).reshape(N, h)
            x = x + F.linear(a, *b["proj"])
            y = F.layer_norm(x, (h,), *b["n2"], eps=1e-6)
            x = x + F.linear(F.gelu(F.linear(y, *b["fc1"]), approximate="tanh"), *b["fc2"])
            if i in deep_layers:
                feats.append(merge(deep[deep_layers.index(i)], x, True))
        return merge(merger, x, False), feats

    torch_tower.report(tower, runs)


if __name__ == "__main__":
    main()
