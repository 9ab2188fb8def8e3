#!/usr/bin/env python3
"""Checks the engine against the independent PyTorch reference.

For each architecture: writes a tiny random checkpoint into the work folder,
runs `engine_dump` on a prompt and the reference on the same prompt, and
compares, once per kernel set the processor has (the run-time choice, the
AVX2 set where that choice is AVX-512, and the portable set), at that set's
tier:

The tight tier (the portable kernels: float32 activations, exact
dequantization):
  - the logits of every prompt position and of every greedy step: the largest
    difference, relative to the range of the reference's logits, stays within
    --tolerance (1e-3);
  - the greedy tokens: identical, all --steps of them.

The low-precision tier (the wide kernels: a prompt is read with one int8
number per input, per weight group; decoding uses int8 pairs). Its bound
comes from the reference itself: the same checkpoint run as an engine whose
linear layers see bfloat16 inputs and as one whose inputs are int8 per run of
32 (ops.emulated) drifts from the exact reference by some relative RMS error
(RMS of the difference / RMS of the reference centred per row); the engine
may drift by max(0.05, 2 x the worse of the two):
  - the prompt's logits (and a vision model's features and deep features)
    within that bound;
  - the greedy tokens identical up to the first step whose reference top-1
    margin is below 1.0 (from a near tie on, a legitimate rounding may pick
    the other token and the text continues differently);
  - a prompt longer than the engine's forward chunk: its logits within the
    bound measured on that prompt. (Its top tokens are not compared: over
    530 positions the tiny SmolLM3's attention magnifies rounding so much
    that the emulated int8 engine itself changes 82 of them, some with
    margins above 3.)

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
    proc = subprocess.run(cmd, capture_output=True, text=True, env=engine_env(isa), timeout=120)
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


def engine_env(isa):
    env = dict(os.environ)
    env.setdefault("VEXLO_ENGINE_THREADS", "2")
    if isa == "avx2":
        env["VEXLO_ENGINE_ISA"] = "avx2"
    return env


def kernel_sets():
    """The kernel sets to compare: None (the run-time choice), "avx2" where
    that choice is wider, and "scalar"."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        flags = []
    wider = "avx512_vnni" in flags and "avx512bw" in flags
    return [None] + (["avx2"] if wider else []) + ["scalar"]


def relative_rms(got, want):
    """RMS of the difference over the RMS of the reference, each row of the
    reference centred on its mean (logits are defined up to an offset)."""
    import numpy as np

    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    if got.shape != want.shape:
        raise ValueError("shape %s, expected %s" % (got.shape, want.shape))
    centred = want - want.mean(axis=-1, keepdims=True)
    scale = float(np.sqrt((centred ** 2).mean())) or 1.0
    return float(np.sqrt(((got - want) ** 2).mean())) / scale


def low_tier_bound(drifts):
    """The wide kernels' bound from the emulated engines' drifts."""
    return max(0.05, 2.0 * max(drifts))


def emulated_drift(run, exact, keys):
    """The worse relative RMS drift of the bf16- and int8-activation engines:
    run() recomputes under ops.emulated; exact[key] is the reference's."""
    from ops import emulated

    worst = 0.0
    for rounding in ("bf16", "int8"):
        with emulated(rounding):
            got = run()
        for key in keys:
            pairs = zip(got[key], exact[key]) if isinstance(exact[key], list) else [(got[key], exact[key])]
            for g, e in pairs:
                worst = max(worst, relative_rms(_numpy(g), _numpy(e)))
    return worst


def _numpy(value):
    import numpy as np

    return value.numpy() if hasattr(value, "numpy") else np.asarray(value)


def tokens_until_near_tie(got_tokens, ref_steps):
    """The first greedy step where the engine's token differs from the
    reference's before the reference's margin falls below 1.0, or None."""
    for i, step in enumerate(ref_steps):
        if step["margin"] < 1.0:
            return None
        if i >= len(got_tokens) or got_tokens[i] != step["token"]:
            return i
    return None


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
    from models import forward, greedy

    folder = os.path.join(work, arch)
    tiny.write(folder, arch)
    began = time.monotonic()
    engine = run_engine(engine_dump, folder, PROMPT, steps, work, isa)
    engine_seconds = time.monotonic() - began
    torch.set_num_threads(1)
    if arch not in _REFERENCE:
        _REFERENCE[arch] = greedy(Checkpoint(folder), PROMPT, steps)
    ref_logits, ref_steps = _REFERENCE[arch]
    want_tokens = [s["token"] for s in ref_steps]
    got_tokens = engine.get("tokens", [])
    problems = []
    if len(got_tokens) != len(want_tokens):
        problems.append("engine_dump gave %d greedy tokens, expected %d" % (len(got_tokens), len(want_tokens)))
    prompt_logits = engine.get("prompt_logits")

    if isa == "scalar":
        err = relative_error(prompt_logits, ref_logits.tolist())
        if err > tolerance:
            problems.append("prompt logits differ by %.2e of their range (tolerance %.0e)" % (err, tolerance))
        for i, step in enumerate(ref_steps):
            if i < len(got_tokens) and got_tokens[i] != want_tokens[i]:
                problems.append("greedy token %d is %d, the reference chose %d (its margin %.3g)"
                                % (i, got_tokens[i], want_tokens[i], step["margin"]))
                break  # later steps continue from different text
        return problems, engine_seconds, "logits within %.1e of their range, %d greedy tokens identical" % (
            err, len(want_tokens))

    # The low-precision tier, its bound measured on the prompt and the
    # reference's own continuation.
    key = (arch, "drift")
    if key not in _REFERENCE:
        ckpt = Checkpoint(folder)
        sequence = PROMPT + want_tokens[:-1]
        exact = {"logits": forward(ckpt, sequence)}
        long_exact = {"logits": forward(ckpt, LONG_PROMPT)}
        _REFERENCE[key] = (emulated_drift(lambda: {"logits": forward(ckpt, sequence)}, exact, ["logits"]),
                           long_exact["logits"],
                           emulated_drift(lambda: {"logits": forward(ckpt, LONG_PROMPT)}, long_exact, ["logits"]))
    drift, long_want, long_drift = _REFERENCE[key]
    bound = low_tier_bound([drift])
    err = relative_rms(prompt_logits, ref_logits.numpy())
    if err > bound:
        problems.append("prompt logits drift by %.3g (relative RMS; bound %.3g, the emulated engines' %.3g)"
                        % (err, bound, drift))
    first = tokens_until_near_tie(got_tokens, ref_steps)
    if first is not None:
        problems.append("greedy token %d is %d, the reference chose %d with margin %.3g"
                        % (first, got_tokens[first] if first < len(got_tokens) else -1, want_tokens[first],
                           ref_steps[first]["margin"]))
    same = next((i for i, s in enumerate(ref_steps) if s["margin"] < 1.0), len(ref_steps))

    long_logits = run_engine(engine_dump, folder, LONG_PROMPT, 0, work, isa)["prompt_logits"]
    long_bound = low_tier_bound([long_drift])
    long_err = relative_rms(long_logits, long_want.numpy())
    if long_err > long_bound:
        problems.append("logits of a %d-token prompt drift by %.3g (bound %.3g, the emulated engines' %.3g)"
                        % (len(LONG_PROMPT), long_err, long_bound, long_drift))
    return problems, engine_seconds, (
        "logits drift %.3g (bound %.3g), %d-token prompt %.3g (bound %.3g), greedy tokens identical for %d steps "
        "(the reference's first margin below 1.0 at step %d)"
        % (err, bound, len(LONG_PROMPT), long_err, long_bound, min(same, len(got_tokens)), same))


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
    drift = vision_drift(variant, lambda: runner(Checkpoint(folder), VISION_PROMPT, image, 0), ref, isa)
    return compare_vision_dump(engine_dump, folder, VISION_PROMPT, image_path, ref, steps, tolerance, isa,
                               VISION_CHUNK, drift)


def vision_drift(name, run, ref, isa):
    """The emulated engines' drift of a vision model's features, deep
    features and prompt logits (None for the portable kernels' tight tier)."""
    if isa == "scalar":
        return None
    key = (name, "drift")
    if key not in _REFERENCE:
        _REFERENCE[key] = emulated_drift(run, ref, ["features", "prompt_logits", "deep"])
    return _REFERENCE[key]


def compare_vision_dump(engine_dump, folder, prompt, image_path, ref, steps, tolerance, isa, chunk_size, drift):
    """Runs engine_dump on a vision model folder, the prompt read whole and in
    chunks of chunk_size, and compares its pixel values, vision features, deep
    features, prompt logits and greedy tokens with the reference's `ref`: at
    the tight tier when drift is None, else at the low-precision tier whose
    bound that drift of the emulated engines sets (pixel values stay tight:
    no kernel touches them)."""
    import numpy as np

    env = engine_env(isa)
    bound = None if drift is None else low_tier_bound([drift])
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
            got = np.load(os.path.join(out, file))
            if bound is None or name == "pixel values":
                err = relative_error(got, want.numpy())
                if err > tolerance:
                    problems.append("%s%s differ by %.2e of their range (tolerance %.0e)"
                                    % (name, where, err, tolerance))
            else:
                err = relative_rms(got, want.numpy())
                if err > bound:
                    problems.append("%s%s drift by %.3g (relative RMS; bound %.3g, the emulated engines' %.3g)"
                                    % (name, where, err, bound, drift))
            worst = max(worst, err)
        got_tokens = np.load(os.path.join(out, "greedy_tokens.npy")).tolist()
        want_tokens = [s["token"] for s in ref["steps"]]
        if bound is not None:
            first = tokens_until_near_tie(got_tokens, ref["steps"])
            if first is not None:
                problems.append("greedy tokens%s differ from step %d before any near tie (the reference's margin "
                                "there %.3g)" % (where, first, ref["steps"][first]["margin"]))
        elif got_tokens != want_tokens:
            first = next((i for i, (a, b) in enumerate(zip(got_tokens, want_tokens)) if a != b), len(got_tokens))
            margin = ref["steps"][first]["margin"] if first < len(ref["steps"]) else float("nan")
            problems.append("greedy tokens%s differ from step %d (the reference's margin there %.3g)"
                            % (where, first, margin))
    if bound is None:
        summary = "within %.1e of their range, %d greedy tokens identical" % (worst, len(ref["steps"]))
    else:
        summary = "features and logits drift up to %.3g (bound %.3g), greedy tokens identical up to the first " \
                  "near tie" % (worst, bound)
    return problems, time.monotonic() - began, summary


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
    ref = _REFERENCE["smolvlm"]
    drift = vision_drift("smolvlm", lambda: vision_smolvlm.run(ckpt, prompt, image, 0), ref, isa)
    return compare_vision_dump(engine_dump, folder, prompt, image_path, ref, steps, tolerance, isa, SMOLVLM_CHUNK,
                               drift)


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
    ref = _REFERENCE[variant]
    drift = vision_drift(variant, lambda: vision_lfm2_vl.run(Checkpoint(folder), LFM2_VL_PROMPT, image, 0), ref, isa)
    return compare_vision_dump(engine_dump, folder, LFM2_VL_PROMPT, image_path, ref, steps, tolerance, isa,
                               VISION_CHUNK, drift)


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
    runs = [(arch, isa) for arch in chosen for isa in kernel_sets()]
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
            problems, seconds, err = ["%s: %s" % (type(e).__name__, e)], 0.0, ""
        if problems:
            failed += 1
            print("FAIL %s" % name)
            for p in problems:
                print("    " + p)
        else:
            passed += 1
            print("PASS %s: %s (engine %.2f s)" % (name, err, seconds))
        sys.stdout.flush()
    print("reference comparison: %d of %d runs match" % (passed, passed + failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
