#!/usr/bin/env python3
"""Runs the reference forward pass of a model folder on a token sequence and
writes the logits of every prompt position and `--steps` greedy tokens (with
the logits each was chosen from and its margin over the runner-up) as JSON.

  reference.py MODEL_DIR --tokens 1,2,3 --steps 32 --out result.json
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import torch  # noqa: E402

from checkpoint import Checkpoint  # noqa: E402
from models import greedy  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("--tokens", required=True, help="comma-separated token ids")
    parser.add_argument("--steps", type=int, default=32)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    torch.set_num_threads(1)
    tokens = [int(t) for t in args.tokens.split(",") if t]
    ckpt = Checkpoint(args.model)
    prompt_logits, steps = greedy(ckpt, tokens, args.steps)
    result = {
        "prompt_logits": prompt_logits.tolist(),
        "tokens": [s["token"] for s in steps],
        "margins": [s["margin"] for s in steps],
        "step_logits": [s["logits"].tolist() for s in steps],
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
