"""Plain building blocks of the reference forward passes, in float64 and
without caches: every call sees the whole sequence."""

import contextlib
import math

import torch
import torch.nn.functional as F

# How the inputs of every linear layer are rounded: None (exactly, the
# reference), "bf16" (to bfloat16, an engine with bfloat16 activations) or
# "int8" (one int8 number per input, per run of 32 inputs: the run's largest
# magnitude / 127 as its step, round half to even; an 8-bit-activation
# engine). The comparison's low-precision tier measures how far these two
# emulated engines drift from the reference.
_ROUNDING = None


@contextlib.contextmanager
def emulated(rounding):
    """Runs the forward passes inside as the engine `rounding` names."""
    global _ROUNDING
    previous, _ROUNDING = _ROUNDING, rounding
    try:
        yield
    finally:
        _ROUNDING = previous


def round_activations(x):
    if _ROUNDING == "bf16":
        return x.to(torch.bfloat16).to(x.dtype)
    if _ROUNDING == "int8" and x.shape[-1] % 32 == 0:
        runs = x.reshape(*x.shape[:-1], x.shape[-1] // 32, 32)
        step = runs.abs().amax(dim=-1, keepdim=True) / 127.0
        safe = torch.where(step > 0, step, torch.ones_like(step))
        return (torch.round(runs / safe).clamp(-127, 127) * step).reshape(x.shape)
    return x


def linear(x, w):
    """x [T, in] times a weight stored as [out, in]."""
    return round_activations(x) @ w.T


def rms_norm(x, weight, eps, offset=0.0):
    """x / sqrt(mean(x^2) + eps) * (offset + weight) over the last dimension;
    weight None means no learned scale."""
    y = x / torch.sqrt((x * x).mean(dim=-1, keepdim=True) + eps)
    if weight is None:
        return y
    return y * (offset + weight)


def silu(x):
    return x * torch.sigmoid(x)


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def rope(x, positions, rotary_dim, theta, factor=1.0):
    """Rotary position embedding in the split-halves form (dimension i pairs
    with i + rotary_dim/2) over the first rotary_dim dimensions of each head;
    the rest pass through. x [T, H, D]. `factor` divides the positions (linear
    scaling)."""
    half = rotary_dim // 2
    inv_freq = theta ** (-torch.arange(0, half, dtype=torch.float64) * 2.0 / rotary_dim)
    angles = (torch.tensor(positions, dtype=torch.float64)[:, None] / factor) * inv_freq[None, :]
    cos = torch.cos(angles)[:, None, :]
    sin = torch.sin(angles)[:, None, :]
    x1 = x[..., :half]
    x2 = x[..., half:rotary_dim]
    rotated = torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)
    return torch.cat([rotated, x[..., rotary_dim:]], dim=-1)


def attention(q, k, v, scale, window=None):
    """Causal softmax attention. q [T, H, D], k and v [T, Hkv, D]; query head h
    reads key/value head h // (H / Hkv). With `window`, query i sees keys j
    with i - window < j <= i."""
    T, H, _ = q.shape
    Hkv = k.shape[1]
    group = H // Hkv
    k = k.repeat_interleave(group, dim=1)
    v = v.repeat_interleave(group, dim=1)
    scores = torch.einsum("thd,shd->hts", q, k) * scale
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    allowed = j <= i
    if window is not None:
        allowed = allowed & (j > i - window)
    scores = scores.masked_fill(~allowed[None, :, :], float("-inf"))
    weights = torch.softmax(scores, dim=-1)
    return torch.einsum("hts,shd->thd", weights, v)


def causal_depthwise_conv(x, weight):
    """Causal depthwise convolution over time. x [T, C]; weight [C, K] with
    weight[:, K-1] applied to the current step and weight[:, 0] to the step
    K-1 earlier (zeros before the start)."""
    T, C = x.shape
    K = weight.shape[1]
    padded = F.pad(x.T[None], (K - 1, 0))
    return F.conv1d(padded, weight[:, None, :], groups=C)[0].T


def swiglu(x, gate_w, up_w, down_w, act=silu):
    return linear(act(linear(x, gate_w)) * linear(x, up_w), down_w)
