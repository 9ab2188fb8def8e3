#!/usr/bin/env python3
"""PyTorch's CPU forward of a Qwen 2.5 VL vision tower of the given shapes
(float32, random weights): patch embedding, the window reordering, RMSNorm
pre-norm blocks with 2D-rotary attention (within windows, or over the whole
picture in the blocks fullatt_block_indexes lists) and a SiLU-gated
feed-forward, the 2 x 2 merger and the reordering back. Windowed attention runs
window by window, as the reference implementation does. Prints
"torch_tower_ms=<best of runs>".

  vision-torch-qwen2_5_vl.py CONFIG_JSON THREADS PICTURES GRID_H GRID_W [RUNS]
"""

import math

import torch
import torch.nn.functional as F

import torch_tower


def rms_norm(x, w, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def main():
    config, pictures, gh, gw, runs = torch_tower.arguments()
    v = config["vision_config"]
    h, heads, inter, depth = v["hidden_size"], v["num_heads"], v["intermediate_size"], v["depth"]
    P, T, M, out = v["patch_size"], v["temporal_patch_size"], v["spatial_merge_size"], v["out_hidden_size"]
    window = v.get("window_size", 112) // M // P
    full = set(v.get("fullatt_block_indexes") or [])
    D = h // heads
    unit = M * M
    N = pictures * gh * gw
    wide = h * unit
    g = torch.Generator().manual_seed(1)
    w = torch_tower.random_weights(g)

    patch_w = w(h, 3 * T * P * P)
    blocks = [dict(n1=torch.ones(h), n2=torch.ones(h), qkv=(w(3 * h, h), torch.zeros(3 * h)),
                   proj=(w(h, h), torch.zeros(h)), gate=(w(inter, h), torch.zeros(inter)),
                   up=(w(inter, h), torch.zeros(inter)), down=(w(h, inter), torch.zeros(h))) for _ in range(depth)]
    merger = dict(n=torch.ones(h), fc1=(w(wide, wide), torch.zeros(wide)), fc2=(w(out, wide), torch.zeros(out)))

    # Window order of the merged tokens and the windows' lengths in patches.
    th, tw = gh // M, gw // M
    order, windows = [], []
    for p in range(pictures):
        for r0 in range(0, th, window):
            for c0 in range(0, tw, window):
                cells = [(p * th + r) * tw + c for r in range(r0, min(r0 + window, th))
                         for c in range(c0, min(c0 + window, tw))]
                order += cells
                windows.append(len(cells) * unit)
    order = torch.tensor(order)
    reverse = torch.argsort(order)
    frames = [gh * gw] * pictures

    quarter = D // 4
    inv = 10000.0 ** (-torch.arange(quarter, dtype=torch.float32) * 2.0 / (D // 2))
    rows = torch.arange(gh).repeat_interleave(gw).reshape(th, M, tw, M).permute(0, 2, 1, 3).reshape(-1).float()
    cols = torch.arange(gw).repeat(gh).reshape(th, M, tw, M).permute(0, 2, 1, 3).reshape(-1).float()
    angles = torch.cat([rows[:, None] * inv, cols[:, None] * inv], dim=-1).repeat(pictures, 1)
    angles = angles.reshape(-1, unit, D // 2)[order].reshape(N, D // 2)
    emb = torch.cat([angles, angles], dim=-1)
    cos, sin = emb.cos()[:, None, :], emb.sin()[:, None, :]
    pixels = torch.randn(N, 3 * T * P * P, generator=g)

    def rotate(x):
        x1, x2 = x[..., : D // 2], x[..., D // 2:]
        return x * cos + torch.cat([-x2, x1], dim=-1) * sin

    def tower():
        x = F.linear(pixels, patch_w)
        x = x.reshape(-1, unit, h)[order].reshape(N, h)
        for i, b in enumerate(blocks):
            y = rms_norm(x, b["n1"])
            qkv = F.linear(y, *b["qkv"]).reshape(N, 3, heads, D)
            q, k, vv = rotate(qkv[:, 0]), rotate(qkv[:, 1]), qkv[:, 2]
            q, k, vv = q.transpose(0, 1), k.transpose(0, 1), vv.transpose(0, 1)
            parts = []
            for qs, ks, vs in zip(*(t.split(frames if i in full else windows, dim=1) for t in (q, k, vv))):
                scores = torch.softmax(torch.matmul(qs, ks.transpose(1, 2)) / math.sqrt(D), dim=-1)
                parts.append(torch.matmul(scores, vs))
            a = torch.cat(parts, dim=1).transpose(0, 1).reshape(N, h)
            x = x + F.linear(a, *b["proj"])
            y = rms_norm(x, b["n2"])
            x = x + F.linear(F.silu(F.linear(y, *b["gate"])) * F.linear(y, *b["up"]), *b["down"])
        y = rms_norm(x, merger["n"]).reshape(-1, wide)
        y = F.linear(F.gelu(F.linear(y, *merger["fc1"])), *merger["fc2"])
        return y[reverse]

    torch_tower.report(tower, runs)


if __name__ == "__main__":
    main()
