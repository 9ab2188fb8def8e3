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

import math

import torch
import torch.nn.functional as F

import torch_tower


def main():
    config, pictures, gh, gw, runs = torch_tower.arguments()
    v = config["vision_config"]
    text = config.get("text_config") or config
    h, heads, inter, depth = v["hidden_size"], v["num_attention_heads"], v["intermediate_size"], v["num_hidden_layers"]
    P, s, out = v["patch_size"], config.get("scale_factor", 2), text["hidden_size"]
    eps = v.get("layer_norm_eps", 1e-6)
    D = h // heads
    N = gh * gw
    g = torch.Generator().manual_seed(1)
    w = torch_tower.random_weights(g)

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

    torch_tower.report(tower, runs)


if __name__ == "__main__":
    main()
