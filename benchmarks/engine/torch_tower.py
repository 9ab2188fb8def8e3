"""What the vision-torch-<model_type>.py scripts share: their command line,
random weights and the timing they print.

  vision-torch-<model_type>.py CONFIG_JSON THREADS PICTURES GRID_H GRID_W [RUNS]
"""

import json
import math
import sys
import time

import torch


def arguments():
    """(config, pictures, grid_h, grid_w, runs), with torch held to THREADS."""
    config_path, threads = sys.argv[1], int(sys.argv[2])
    pictures, gh, gw = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    runs = int(sys.argv[6]) if len(sys.argv) > 6 else 2
    torch.set_num_threads(threads)
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    return config, pictures, gh, gw, runs


def random_weights(g):
    """w(*shape): normal weights scaled by 1/sqrt(input width), from generator g."""

    def w(*shape):
        return torch.randn(*shape, generator=g) * (1.0 / math.sqrt(shape[-1]))

    return w


def report(tower, runs):
    """Prints "torch_tower_ms=<best of runs>" after one warm-up call."""
    best = float("inf")
    with torch.inference_mode():
        tower()  # warm up
        for _ in range(runs):
            began = time.perf_counter()
            tower()
            best = min(best, time.perf_counter() - began)
    print("torch_tower_ms=%.1f" % (best * 1000.0))
