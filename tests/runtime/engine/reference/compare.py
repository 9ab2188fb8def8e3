#!/usr/bin/env python3
"""Checks the engine against the independent PyTorch reference.

For each architecture: writes a tiny random checkpoint into the work folder,
runs `engine_dump` on a prompt and the reference on the same prompt, and
compares (with the run-time chosen kernels and again with the portable ones)
  - the logits of every prompt position and of every greedy step: the largest
    difference, relative to the range of the reference's logits, stays within
    --tolerance (1e-3);
  - the greedy tokens: identical, all --steps of them;
  - the logits of every position of a prompt longer than the engine's forward
    chunk, with the run-time chosen kernels: within --long-tolerance (1e-2),
    and the same top token at every position. The AVX2 kernels multiply 4-bit
    weights with the activations as int8 pairs (each input rounded to 1/64516
    of the largest in its run of 32); over 530 positions that rounding moves
    the tiny SmolLM3's logits by up to 5e-3 of their range (its attention over
    the long prompt magnifies small changes; the other architectures stay
    near 2e-4), where float32 kernels stay near 1e-4.

  compare.py --engine-dump PATH --work DIR [--only ARCH ...]

Exits 0 when everything matches, 1 on a mismatch or a failed run, and 77 (a
skip for CTest) when PyTorch is not installed.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SKIP = 77
PROMPT = [1, 40, 77, 100, 5, 9, 200, 33, 17, 250, 300, 64]
# Longer than one forward chunk of the engine (512 tokens), so the prefill
# carries caches and recurrent state across a chunk boundary.
LONG_PROMPT = [(i * 37 + 11) % 311 + 4 for i in range(530)]


def _import_torch():
    try:
        import torch  # noqa: F401

        return True
    except ImportError:
        # A Python of another installation (pyenv, a virtual environment) may
        # shadow the system one that has Debian's python3-torch.
        system = "/usr/bin/python3"
        if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system) \
                and not os.environ.get("VEXLO_REFERENCE_REEXEC"):
            os.environ["VEXLO_REFERENCE_REEXEC"] = "1"
            os.execv(system, [system] + sys.argv)
        return False


def run_engine(engine_dump, model, tokens, steps, work, isa=None):
    """Runs engine_dump (tools/engine_dump.cpp):
        engine_dump <model> <tokens> <logits-out> <greedy-count> <greedy-out> [--scalar]
    and returns {"prompt_logits": [T, vocab], "tokens": [...]}; isa "scalar"
    forces the portable kernels."""
    import numpy as np

    suffix = "-" + isa if isa else ""
    logits_path = os.path.join(work, os.path.basename(model) + suffix + ".logits")
    greedy_path = os.path.join(work, os.path.basename(model) + suffix + ".greedy")
    cmd = [engine_dump, model, ",".join(str(t) for t in tokens), logits_path]
    if steps:
        cmd += [str(steps), greedy_path]
    if isa == "scalar":
        cmd.append("--scalar")
    env = dict(os.environ)
    env.setdefault("VEXLO_ENGINE_THREADS", "2")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s%s" % (" ".join(cmd), proc.returncode, proc.stdout, proc.stderr))
    logits = np.fromfile(logits_path, dtype="<f4")
    if logits.size % len(tokens):
        raise RuntimeError("engine_dump wrote %d logits for %d tokens" % (logits.size, len(tokens)))
    greedy = []
    if steps:
        with open(greedy_path, encoding="utf-8") as f:
            greedy = [int(t) for t in f.read().strip().split(",") if t.strip()]
    return {"prompt_logits": logits.reshape(len(tokens), -1).tolist(), "tokens": greedy}


def relative_error(got, want):
    import numpy as np

    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    if got.shape != want.shape:
        raise ValueError("shape %s, expected %s" % (got.shape, want.shape))
    spread = float(want.max() - want.min()) or 1.0
    return float(np.abs(got - want).max()) / spread


_REFERENCE = {}


def compare(arch, engine_dump, work, steps, tolerance, isa=None, long_tolerance=1e-2):
    import torch

    import tiny
    from checkpoint import Checkpoint
    from models import greedy

    folder = os.path.join(work, arch)
    tiny.write(folder, arch)
    began = time.monotonic()
    engine = run_engine(engine_dump, folder, PROMPT, steps, work, isa)
    engine_seconds = time.monotonic() - began
    torch.set_num_threads(1)
    if arch not in _REFERENCE:
        _REFERENCE[arch] = greedy(Checkpoint(folder), PROMPT, steps)
    ref_logits, ref_steps = _REFERENCE[arch]
    problems = []

    prompt_logits = engine.get("prompt_logits")
    err = 0.0
    if prompt_logits is None:
        problems.append("engine_dump wrote no prompt_logits")
    else:
        err = relative_error(prompt_logits, ref_logits.tolist())
        if err > tolerance:
            problems.append("prompt logits differ by %.2e of their range (tolerance %.0e)" % (err, tolerance))
    worst = 0.0
    got_tokens = engine.get("tokens", [])
    want_tokens = [s["token"] for s in ref_steps]
    for i, step in enumerate(ref_steps):
        if i >= len(got_tokens):
            break
        if got_tokens[i] != want_tokens[i]:
            problems.append("greedy token %d is %d, the reference chose %d (its margin %.3g)"
                            % (i, got_tokens[i], want_tokens[i], step["margin"]))
            break  # later steps continue from different text
        step_logits = engine.get("step_logits")
        if step_logits is not None and i < len(step_logits):
            worst = max(worst, relative_error(step_logits[i], step["logits"].tolist()))
    if len(got_tokens) != len(want_tokens):
        problems.append("engine_dump gave %d greedy tokens, expected %d" % (len(got_tokens), len(want_tokens)))
    if worst > tolerance:
        problems.append("greedy-step logits differ by up to %.2e of their range (tolerance %.0e)" % (worst, tolerance))
    if isa is None:
        from models import forward

        long_logits = run_engine(engine_dump, folder, LONG_PROMPT, 0, work)["prompt_logits"]
        want = forward(Checkpoint(folder), LONG_PROMPT)
        long_err = relative_error(long_logits, want.tolist())
        if long_err > long_tolerance:
            problems.append("logits of a %d-token prompt differ by %.2e of their range (tolerance %.0e)"
                            % (len(LONG_PROMPT), long_err, long_tolerance))
        top_got = [max(range(len(row)), key=row.__getitem__) for row in long_logits]
        top_want = want.argmax(dim=-1).tolist()
        differing = [i for i, (a, b) in enumerate(zip(top_got, top_want)) if a != b]
        if differing:
            problems.append("the top token of a %d-token prompt differs at %d positions (first %d)"
                            % (len(LONG_PROMPT), len(differing), differing[0]))
        worst = max(worst, long_err)
    return problems, engine_seconds, max(err, worst)


# The vision model's prompt: text, the image's 12 tokens (a 24 x 32 image in
# 4-pixel patches, merged 2 x 2), text again.
VISION_PROMPT = [1, 40, 77, 100, 5] + [300] * 12 + [9, 200, 33, 17, 250]
VISION_CHUNK = 7  # splits the image block across chunks


def compare_vision(variant, engine_dump, work, steps, tolerance, isa=None):
    """The vision model against the reference: pixel values, vision features,
    every deep feature, the prompt's logits (read whole and in chunks) and the
    greedy tokens."""
    import numpy as np
    import torch

    import tiny
    import vision
    from checkpoint import Checkpoint

    import vision_qwen2_5_vl

    folder = os.path.join(work, variant.replace(" ", "_").replace("(", "").replace(")", ""))
    runner = vision.run
    if variant in vision_qwen2_5_vl.VARIANTS:
        vision_qwen2_5_vl.write(folder, vision_qwen2_5_vl.VARIANTS[variant])
        runner = vision_qwen2_5_vl.run
    else:
        tiny.write_vision(folder, tiny.VISION_VARIANTS[variant])
    image = np.random.default_rng(5).integers(0, 256, size=(24, 32, 3)).astype(np.uint8)
    image_path = os.path.join(folder, "image.ppm")
    vision.write_ppm(image_path, image)
    torch.set_num_threads(1)
    if variant not in _REFERENCE:
        _REFERENCE[variant] = runner(Checkpoint(folder), VISION_PROMPT, image, steps)
    ref = _REFERENCE[variant]
    return compare_vision_dump(engine_dump, folder, VISION_PROMPT, image_path, ref, steps, tolerance, isa,
                               VISION_CHUNK)


def compare_vision_dump(engine_dump, folder, prompt, image_path, ref, steps, tolerance, isa, chunk_size):
    """Runs engine_dump on a vision model folder, the prompt read whole and in
    chunks of chunk_size, and compares its pixel values, vision features, deep
    features, prompt logits and greedy tokens with the reference's `ref`."""
    import numpy as np

    env = dict(os.environ)
    env.setdefault("VEXLO_ENGINE_THREADS", "2")
    problems = []
    worst = 0.0
    began = time.monotonic()
    for chunk in (0, chunk_size):
        out = os.path.join(folder, "npy-%d%s" % (chunk, "-" + isa if isa else ""))
        os.makedirs(out, exist_ok=True)
        cmd = [engine_dump, folder, ",".join(str(t) for t in prompt), os.path.join(out, "logits.bin"),
               str(steps), os.path.join(out, "greedy.txt"), "--image", image_path, "--npy", out]
        if chunk:
            cmd += ["--chunk", str(chunk)]
        if isa == "scalar":
            cmd.append("--scalar")
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)
        if proc.returncode != 0:
            raise RuntimeError("%s failed (%d):\n%s%s" % (" ".join(cmd), proc.returncode, proc.stdout, proc.stderr))
        pairs = [("pixel values", "pixel_values.npy", ref["pixels"]),
                 ("vision features", "vision_features.npy", ref["features"]),
                 ("prompt logits", "logits.npy", ref["prompt_logits"])]
        pairs += [("deep feature %d" % j, "deepstack_%d.npy" % j, d) for j, d in enumerate(ref["deep"])]
        where = " (prompt in chunks of %d)" % chunk if chunk else ""
        for name, file, want in pairs:
            err = relative_error(np.load(os.path.join(out, file)), want.numpy())
            worst = max(worst, err)
            if err > tolerance:
                problems.append("%s%s differ by %.2e of their range (tolerance %.0e)" % (name, where, err, tolerance))
        got_tokens = np.load(os.path.join(out, "greedy_tokens.npy")).tolist()
        want_tokens = [s["token"] for s in ref["steps"]]
        if got_tokens != want_tokens:
            first = next((i for i, (a, b) in enumerate(zip(got_tokens, want_tokens)) if a != b), len(got_tokens))
            margin = ref["steps"][first]["margin"] if first < len(ref["steps"]) else float("nan")
            problems.append("greedy tokens%s differ from step %d (the reference's margin there %.3g)"
                            % (where, first, margin))
    return problems, time.monotonic() - began, worst


# The tiled vision-language model: a 40 x 24 image, resized to 54 x 32, then
# 54 x 36, and cut into 2 x 3 tiles plus the global view, 4 image tokens each.
SMOLVLM_IMAGE = (24, 40)
SMOLVLM_CHUNK = 7  # splits tiles across chunks


def compare_smolvlm(engine_dump, work, steps, tolerance, isa=None):
    """The smolvlm model against the reference: pixel values, vision
    features, the prompt's logits (read whole and in chunks) and the greedy
    tokens."""
    import numpy as np
    import torch

    import tiny
    import vision
    import vision_smolvlm
    from checkpoint import Checkpoint

    folder = os.path.join(work, "smolvlm")
    tiny.write_smolvlm(folder)
    image = np.random.default_rng(5).integers(0, 256, size=SMOLVLM_IMAGE + (3,)).astype(np.uint8)
    image_path = os.path.join(folder, "image.ppm")
    vision.write_ppm(image_path, image)
    ckpt = Checkpoint(folder)
    _, rows, cols = vision_smolvlm.pixel_values(folder, ckpt.config, image)
    ids = dict(tiny.SMOLVLM_MARKERS, **{"<image>": tiny.IMAGE_TOKEN})
    prompt = [1, 40, 77, 100, 5] + vision_smolvlm.image_prompt(rows, cols, 4, ids) + [9, 200, 33, 17, 250]
    torch.set_num_threads(1)
    if "smolvlm" not in _REFERENCE:
        _REFERENCE["smolvlm"] = vision_smolvlm.run(ckpt, prompt, image, steps)
    return compare_vision_dump(engine_dump, folder, prompt, image_path, _REFERENCE["smolvlm"], steps, tolerance, isa,
                               SMOLVLM_CHUNK)


# The lfm2_vl prompt: text, the image's 12 tokens (a 24 x 32 image in 4-pixel
# patches, folded 2 x 2) between its start and end markers, text again.
LFM2_VL_PROMPT = [1, 40, 77, 100, 5, 301] + [300] * 12 + [302, 9, 200, 33, 17, 250]


def compare_lfm2_vl(variant, engine_dump, work, steps, tolerance, isa=None):
    """The lfm2_vl model (a float or a quantized tower) against the
    reference: pixel values, vision features, the prompt's logits (read whole
    and in chunks that split the image) and the greedy tokens."""
    import numpy as np
    import torch

    import tiny
    import vision
    import vision_lfm2_vl
    from checkpoint import Checkpoint

    folder = os.path.join(work, variant.replace(" ", "_").replace("(", "").replace(")", ""))
    tiny.write_lfm2_vl(folder, tiny.LFM2_VL_VARIANTS[variant])
    image = np.random.default_rng(5).integers(0, 256, size=(24, 32, 3)).astype(np.uint8)
    image_path = os.path.join(folder, "image.ppm")
    vision.write_ppm(image_path, image)
    torch.set_num_threads(1)
    if variant not in _REFERENCE:
        _REFERENCE[variant] = vision_lfm2_vl.run(Checkpoint(folder), LFM2_VL_PROMPT, image, steps)
    return compare_vision_dump(engine_dump, folder, LFM2_VL_PROMPT, image_path, _REFERENCE[variant], steps, tolerance,
                               isa, VISION_CHUNK)


def check_fixture_layouts():
    """Each fixture's tensors.txt (read by the C++ real-configuration test) is
    what layout.py derives from its config.json; returns the stale ones."""
    from layout import layout

    fixtures = os.path.join(os.path.dirname(HERE), "fixtures")
    stale = []
    for model in sorted(os.listdir(fixtures)):
        config_path = os.path.join(fixtures, model, "config.json")
        if not os.path.exists(config_path):
            continue
        with open(config_path, encoding="utf-8") as f:
            want = ["%s %s %s" % (n, d, ",".join(str(x) for x in s)) for n, d, s in layout(json.load(f))]
        try:
            with open(os.path.join(fixtures, model, "tensors.txt"), encoding="utf-8") as f:
                got = [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            got = []
        if got != want:
            stale.append(model)
    return stale


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine-dump", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--steps", type=int, default=32)
    parser.add_argument("--tolerance", type=float, default=1e-3)
    parser.add_argument("--long-tolerance", type=float, default=1e-2)
    args = parser.parse_args()
    stale = check_fixture_layouts()
    if stale:
        print("FAIL fixtures: tensors.txt differs from reference/layout.py for %s "
              "(regenerate: layout.py fixtures/<model>/config.json > fixtures/<model>/tensors.txt)" % ", ".join(stale))
        return 1
    if not _import_torch():
        print("SKIP: PyTorch is not installed (Debian's python3-torch); the engine is not compared with the reference")
        return SKIP
    import tiny
    import vision_qwen2_5_vl

    os.makedirs(args.work, exist_ok=True)
    failed = 0
    passed = 0
    # The run-time chosen kernels (AVX2 where the processor has it), then the
    # portable ones.
    chosen = args.only or (list(tiny.ARCHITECTURES) + list(tiny.VISION_VARIANTS) + ["smolvlm"] +
                           list(vision_qwen2_5_vl.VARIANTS) + list(tiny.LFM2_VL_VARIANTS))
    runs = [(arch, isa) for arch in chosen for isa in (None, "scalar")]
    for arch, isa in runs:
        name = arch + (" (%s kernels)" % isa if isa else "")
        try:
            if arch == "smolvlm":
                problems, seconds, err = compare_smolvlm(args.engine_dump, args.work, args.steps, args.tolerance, isa)
            elif arch in tiny.LFM2_VL_VARIANTS:
                problems, seconds, err = compare_lfm2_vl(arch, args.engine_dump, args.work, args.steps,
                                                         args.tolerance, isa)
            elif arch in tiny.VISION_VARIANTS or arch in vision_qwen2_5_vl.VARIANTS:
                problems, seconds, err = compare_vision(arch, args.engine_dump, args.work, args.steps, args.tolerance,
                                                        isa)
            else:
                problems, seconds, err = compare(arch, args.engine_dump, args.work, args.steps, args.tolerance, isa,
                                                 args.long_tolerance)
        except Exception as e:  # a failed run is a failure of this architecture, not of the script
            problems, seconds, err = ["%s: %s" % (type(e).__name__, e)], 0.0, 0.0
        if problems:
            failed += 1
            print("FAIL %s" % name)
            for p in problems:
                print("    " + p)
        else:
            passed += 1
            print("PASS %s: logits within %.1e of their range, %d greedy tokens identical (engine %.2f s)"
                  % (name, err, args.steps, seconds))
        sys.stdout.flush()
    print("reference comparison: %d of %d runs match" % (passed, passed + failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
