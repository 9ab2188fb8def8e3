#!/usr/bin/env python3
"""PyTorch's CPU forward of a SmolVLM vision tower of the given shapes
(float32, random weights): for each picture, the patch embedding, learned
positions, pre-norm SigLIP encoder layers (attention over the picture's
patches, GELU-tanh feed-forward), the final LayerNorm, the pixel shuffle and
the connector's projection. The pictures go through the linear layers
together and through attention one by one. Prints "torch_tower_ms=<best of
runs>".

  vision-torch-smolvlm.py CONFIG_JSON THREADS PICTURES GRID_H GRID_W [RUNS]
"""

import json
import math
import sys
import time

import torch
import torch.nn.functional as F


def main():
    config_path, threads = sys.argv[1], int(sys.argv[2])
    pictures, gh, gw = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    runs = int(sys.argv[6]) if len(sys.argv) > 6 else 2
    torch.set_num_threads(threads)
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    v = config["vision_config"]
    text = config.get("text_config") or config
    h, heads, inter, depth = v["hidden_size"], v["num_attention_heads"], v["intermediate_size"], v["num_hidden_layers"]
    P, s, out = v["patch_size"], config.get("scale_factor", 2), text["hidden_size"]
    eps = v.get("layer_norm_eps", 1e-6)
    D = h // heads
    N = gh * gw
    g = torch.Generator().manual_seed(1)

    def w(*shape):
        return torch.randn(*shape, generator=g) * (1.0 / math.sqrt(shape[-1]))

    def lin(rows, cols):
        return w(rows, cols), torch.zeros(rows)

    patch_w, patch_b = w(h, 3 * P * P), torch.zeros(h)
    pos = torch.randn(N, h, generator=g) * 0.1
    layers = [dict(n1=(torch.ones(h), torch.zeros(h)), n2=(torch.ones(h), torch.zeros(h)), q=lin(h, h), k=lin(h, h),
                   v=lin(h, h), o=lin(h, h), fc1=lin(inter, h), fc2=lin(h, inter)) for _ in range(depth)]
    post = (torch.ones(h), torch.zeros(h))
    proj = w(out, h * s * s)
    pixels = torch.randn(pictures * N, 3 * P * P, generator=g)

    def heads_of(x):
        return x.reshape(pictures, N, heads, D).transpose(1, 2)

    def tower():
        x = (F.linear(pixels, patch_w, patch_b).reshape(pictures, N, h) + pos).reshape(pictures * N, h)
        for b in layers:
            y = F.layer_norm(x, (h,), *b["n1"], eps=eps)
            q, k, vv = heads_of(F.linear(y, *b["q"])), heads_of(F.linear(y, *b["k"])), heads_of(F.linear(y, *b["v"]))
            scores = torch.softmax(torch.matmul(q, k.transpose(2, 3)) / math.sqrt(D), dim=-1)
            a = torch.matmul(scores, vv).transpose(1, 2).reshape(pictures * N, h)
            x = x + F.linear(a, *b["o"])
            y = F.layer_norm(x, (h,), *b["n2"], eps=eps)
            x = x + F.linear(F.gelu(F.linear(y, *b["fc1"]), approximate="tanh"), *b["fc2"])
        x = F.layer_norm(x, (h,), *post, eps=eps)
        x = x.reshape(pictures, gh // s, s, gw // s, s, h).permute(0, 1, 3, 2, 4, 5).reshape(-1, s * s * h)
        return F.linear(x, proj)

    best = float("inf")
    with torch.inference_mode():
        tower()  # warm up
        for _ in range(runs):
            began = time.perf_counter()
            tower()
            best = min(best, time.perf_counter() - began)
    print("torch_tower_ms=%.1f" % (best * 1000.0))


if __name__ == "__main__":
    main()
