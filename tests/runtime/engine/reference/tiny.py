"""Writes tiny random-weight checkpoints in the MLX layout: config.json (with
"quantization"), model.safetensors with affine-quantized linear layers and
embeddings (uint32 codes, bf16 scales and biases) under the tensor names the
real MLX checkpoints use, and a small byte-level tokenizer.

Shapes are small but keep what distinguishes each architecture: grouped
query attention, more value heads than key heads, a sliding window shorter
than the prompt, layers without rotary embedding, a feed-forward width
derived by LFM2's rule, a module quantized at 8 bits through a per-module
override, an embedding kept in bf16 (LFM2), a tied output head (or an
untied one for Qwen3.5)."""

import json
import os

import numpy as np

from tensors import Tensor, f32_to_bf16, pack_codes, write_safetensors

GROUP_SIZE = 32
BITS = 4
VOCAB = 320


def _configs():
    smollm3 = {
        "architectures": ["SmolLM3ForCausalLM"],
        "model_type": "smollm3",
        "hidden_size": 64,
        "intermediate_size": 96,
        "num_hidden_layers": 4,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "head_dim": 16,
        "rms_norm_eps": 1e-6,
        "rope_theta": 5000000.0,
        "rope_scaling": None,
        "no_rope_layer_interval": 4,
        "no_rope_layers": [1, 1, 1, 0],
        "max_position_embeddings": 65536,
        "tie_word_embeddings": True,
        "vocab_size": VOCAB,
        "bos_token_id": None,
        "eos_token_id": 2,
    }
    gemma3 = {
        "architectures": ["Gemma3ForCausalLM"],
        "model_type": "gemma3_text",
        "hidden_size": 64,
        "intermediate_size": 96,
        "num_hidden_layers": 4,
        "num_attention_heads": 4,
        "num_key_value_heads": 1,
        "head_dim": 32,
        "query_pre_attn_scalar": 24,
        "rms_norm_eps": 1e-6,
        "rope_theta": 1000000.0,
        "rope_local_base_freq": 10000.0,
        "rope_scaling": None,
        "sliding_window": 6,
        "sliding_window_pattern": 2,
        "layer_types": ["sliding_attention", "full_attention", "sliding_attention", "full_attention"],
        "hidden_activation": "gelu_pytorch_tanh",
        "final_logit_softcapping": None,
        "attn_logit_softcapping": None,
        "max_position_embeddings": 32768,
        "vocab_size": VOCAB,
        "bos_token_id": 1,
        "eos_token_id": [2, 3],
    }
    lfm2 = {
        "architectures": ["Lfm2ForCausalLM"],
        "model_type": "lfm2",
        "hidden_size": 64,
        "block_dim": 64,
        "block_ff_dim": 240,
        "intermediate_size": 240,
        "block_auto_adjust_ff_dim": True,
        "block_ffn_dim_multiplier": 1.0,
        "block_multiple_of": 96,
        "num_hidden_layers": 5,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "norm_eps": 1e-5,
        "conv_bias": False,
        "conv_L_cache": 3,
        "layer_types": ["conv", "full_attention", "conv", "conv", "full_attention"],
        "rope_theta": 1000000.0,
        "max_position_embeddings": 128000,
        "tie_embedding": True,
        "vocab_size": VOCAB,
        "bos_token_id": 1,
        "eos_token_id": 2,
    }
    qwen_text = {
        "model_type": "qwen3_5_text",
        "hidden_size": 64,
        "intermediate_size": 96,
        "num_hidden_layers": 4,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "head_dim": 32,
        "attn_output_gate": True,
        "full_attention_interval": 2,
        "layer_types": ["linear_attention", "full_attention", "linear_attention", "full_attention"],
        "linear_conv_kernel_dim": 4,
        "linear_key_head_dim": 16,
        "linear_num_key_heads": 2,
        "linear_value_head_dim": 8,
        "linear_num_value_heads": 4,
        "rms_norm_eps": 1e-6,
        "rope_parameters": {"rope_type": "default", "rope_theta": 10000000, "partial_rotary_factor": 0.25,
                            "mrope_section": [2, 1, 1], "mrope_interleaved": True},
        "max_position_embeddings": 262144,
        "tie_word_embeddings": False,
        "vocab_size": VOCAB,
        "eos_token_id": 2,
    }
    qwen = {
        "architectures": ["Qwen3_5ForConditionalGeneration"],
        "model_type": "qwen3_5",
        "text_config": qwen_text,
        "tie_word_embeddings": False,
        "eos_token_id": 2,
    }
    return {"smollm3": smollm3, "gemma3_text": gemma3, "lfm2": lfm2, "qwen3_5": qwen}


ARCHITECTURES = ("smollm3", "gemma3_text", "lfm2", "qwen3_5")

# Seeds whose models, on the comparison's prompt, neither collapse into one
# repeated token nor come within 1e-3 of the logit range of a tie during the
# 32 greedy steps (a tie would let rounding pick either token).
SEEDS = {"smollm3": 2, "gemma3_text": 6, "lfm2": 7, "qwen3_5": 4}


class _Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.tensors = {}
        self.overrides = {}

    def quantized(self, module, out_dim, in_dim, bits=BITS, group_size=GROUP_SIZE, spread=1.0):
        """A random affine-quantized [out, in] weight: random codes, and per
        group a bf16 scale and a bias near -scale * (levels - 1) / 2 so the
        weights centre near zero. spread sets the weights' size relative to
        1/sqrt(in)."""
        levels = 1 << bits
        codes = self.rng.integers(0, levels, size=(out_dim, in_dim))
        groups = in_dim // group_size
        target = spread * 1.7 / np.sqrt(in_dim)  # roughly the weights' standard deviation
        scale = target / (levels / np.sqrt(12.0)) * self.rng.uniform(0.6, 1.4, size=(out_dim, groups))
        bias = -scale * (levels - 1) / 2 + self.rng.normal(0.0, target * 0.1, size=(out_dim, groups))
        self.tensors[module + ".weight"] = Tensor("U32", pack_codes(codes, bits))
        self.tensors[module + ".scales"] = Tensor("BF16", f32_to_bf16(scale))
        self.tensors[module + ".biases"] = Tensor("BF16", f32_to_bf16(bias))
        if bits != BITS or group_size != GROUP_SIZE:
            self.overrides[module] = {"group_size": group_size, "bits": bits}

    def unquantized(self, module, out_dim, in_dim, spread=1.0):
        """A bf16 [out, in] weight, listed as unquantized in the config (as
        MLX conversions keep some modules)."""
        self.bf16(module + ".weight", self.rng.normal(0.0, spread / np.sqrt(in_dim), size=(out_dim, in_dim)))
        self.overrides[module] = False

    def bf16(self, name, values):
        self.tensors[name] = Tensor("BF16", f32_to_bf16(np.asarray(values, dtype=np.float32)))

    def f16(self, name, values):
        self.tensors[name] = Tensor("F16", np.asarray(values, dtype=np.float16))

    def f32(self, name, values):
        self.tensors[name] = Tensor("F32", np.asarray(values, dtype=np.float32))

    def norm(self, name, size, around=1.0):
        self.bf16(name, around + self.rng.normal(0.0, 0.15, size=size))

    def conv(self, name, channels, taps):
        # MLX's Conv1d layout: [out_channels, kernel, in_channels / groups]
        self.bf16(name, self.rng.normal(0.0, 0.5, size=(channels, taps, 1)))


def _smollm3(b, c):
    d, f = c["hidden_size"], c["intermediate_size"]
    H, Hkv, D = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    b.quantized("model.embed_tokens", c["vocab_size"], d, spread=6.0)
    for i in range(c["num_hidden_layers"]):
        l = "model.layers.%d." % i
        b.norm(l + "input_layernorm.weight", d)
        b.norm(l + "post_attention_layernorm.weight", d)
        b.quantized(l + "self_attn.q_proj", H * D, d, spread=2.0)
        b.quantized(l + "self_attn.k_proj", Hkv * D, d, spread=2.0)
        b.quantized(l + "self_attn.v_proj", Hkv * D, d)
        b.quantized(l + "self_attn.o_proj", d, H * D)
        b.quantized(l + "mlp.gate_proj", f, d)
        b.quantized(l + "mlp.up_proj", f, d)
        b.quantized(l + "mlp.down_proj", d, f, bits=8 if i == 1 else BITS)
    b.norm("model.norm.weight", d)


def _gemma3(b, c):
    d, f = c["hidden_size"], c["intermediate_size"]
    H, Hkv, D = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    b.quantized("model.embed_tokens", c["vocab_size"], d, spread=0.25)
    for i in range(c["num_hidden_layers"]):
        l = "model.layers.%d." % i
        for norm in ("input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                     "post_feedforward_layernorm"):
            b.norm(l + norm + ".weight", d, around=0.0)
        b.norm(l + "self_attn.q_norm.weight", D, around=0.0)
        b.norm(l + "self_attn.k_norm.weight", D, around=0.0)
        b.quantized(l + "self_attn.q_proj", H * D, d)
        b.quantized(l + "self_attn.k_proj", Hkv * D, d)
        b.quantized(l + "self_attn.v_proj", Hkv * D, d)
        b.quantized(l + "self_attn.o_proj", d, H * D)
        b.quantized(l + "mlp.gate_proj", f, d, spread=2.0)
        b.quantized(l + "mlp.up_proj", f, d)
        b.quantized(l + "mlp.down_proj", d, f, bits=8 if i == 2 else BITS)
    b.norm("model.norm.weight", d, around=0.0)


def _lfm2(b, c):
    from layout import lfm2_ff_dim

    d = c["hidden_size"]
    f = lfm2_ff_dim(c)
    H, Hkv = c["num_attention_heads"], c["num_key_value_heads"]
    D = d // H
    b.unquantized("model.embed_tokens", c["vocab_size"], d, spread=6.0)
    for i, kind in enumerate(c["layer_types"]):
        l = "model.layers.%d." % i
        b.norm(l + "operator_norm.weight", d)
        b.norm(l + "ffn_norm.weight", d)
        if kind == "conv":
            b.quantized(l + "conv.in_proj", 3 * d, d, spread=2.0)
            b.conv(l + "conv.conv.weight", d, c["conv_L_cache"])
            b.quantized(l + "conv.out_proj", d, d, bits=8 if i == 2 else BITS)
        else:
            b.quantized(l + "self_attn.q_proj", H * D, d)
            b.quantized(l + "self_attn.k_proj", Hkv * D, d)
            b.quantized(l + "self_attn.v_proj", Hkv * D, d)
            b.quantized(l + "self_attn.out_proj", d, H * D)
            b.norm(l + "self_attn.q_layernorm.weight", D)
            b.norm(l + "self_attn.k_layernorm.weight", D)
        b.quantized(l + "feed_forward.w1", f, d)
        b.quantized(l + "feed_forward.w3", f, d)
        b.quantized(l + "feed_forward.w2", d, f)
    b.norm("model.embedding_norm.weight", d)


def _qwen3_5(b, top):
    c = top["text_config"]
    d, f = c["hidden_size"], c["intermediate_size"]
    H, Hkv, D = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    Hk, Hv, Dk, Dv = (c["linear_num_key_heads"], c["linear_num_value_heads"], c["linear_key_head_dim"],
                      c["linear_value_head_dim"])
    key_dim, value_dim = Hk * Dk, Hv * Dv
    p = "language_model.model."
    b.quantized(p + "embed_tokens", c["vocab_size"], d, spread=20.0)
    for i, kind in enumerate(c["layer_types"]):
        l = "%slayers.%d." % (p, i)
        b.norm(l + "input_layernorm.weight", d)
        b.norm(l + "post_attention_layernorm.weight", d)
        if kind == "linear_attention":
            a = l + "linear_attn."
            b.quantized(a + "in_proj_qkv", 2 * key_dim + value_dim, d, spread=2.0)
            b.quantized(a + "in_proj_z", value_dim, d)
            b.quantized(a + "in_proj_b", Hv, d, bits=8)
            b.quantized(a + "in_proj_a", Hv, d, bits=8)
            b.conv(a + "conv1d.weight", 2 * key_dim + value_dim, c["linear_conv_kernel_dim"])
            b.bf16(a + "dt_bias", b.rng.normal(0.0, 0.5, size=Hv))
            # A = exp(A_log) between 0.5 and 8: decays from mild to strong
            b.f32(a + "A_log", np.log(b.rng.uniform(0.5, 8.0, size=Hv)))
            b.norm(a + "norm.weight", Dv)
            b.quantized(a + "out_proj", d, value_dim)
        else:
            a = l + "self_attn."
            b.quantized(a + "q_proj", 2 * H * D, d, spread=2.0)
            b.quantized(a + "k_proj", Hkv * D, d, spread=2.0)
            b.quantized(a + "v_proj", Hkv * D, d)
            b.quantized(a + "o_proj", d, H * D)
            b.norm(a + "q_norm.weight", D)
            b.norm(a + "k_norm.weight", D)
        b.quantized(l + "mlp.gate_proj", f, d)
        b.quantized(l + "mlp.up_proj", f, d)
        b.quantized(l + "mlp.down_proj", d, f)
    b.norm(p + "norm.weight", d)
    b.quantized("language_model.lm_head", c["vocab_size"], d, spread=6.0)


_WRITERS = {"smollm3": _smollm3, "gemma3_text": _gemma3, "lfm2": _lfm2, "qwen3_5": _qwen3_5}

# The vision-language model: its variants (a float or a quantized vision
# tower), its image token and a seed as above.
VISION_VARIANTS = {"qwen3_vl": False, "qwen3_vl (quantized tower)": True}
VISION_SEED = 3
IMAGE_TOKEN = 300


def _qwen3_vl_config():
    text = {
        "model_type": "qwen3_vl_text",
        "hidden_size": 64,
        "intermediate_size": 128,
        "num_hidden_layers": 3,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "head_dim": 24,
        "rms_norm_eps": 1e-6,
        "rope_theta": 5000000.0,
        "rope_scaling": {"mrope_interleaved": True, "mrope_section": [4, 4, 4], "rope_type": "default"},
        "max_position_embeddings": 262144,
        "tie_word_embeddings": False,
        "vocab_size": VOCAB,
        "eos_token_id": 2,
    }
    vision = {
        "model_type": "qwen3_vl",
        "depth": 3,
        "hidden_size": 32,
        "intermediate_size": 64,
        "num_heads": 2,
        "out_hidden_size": 64,
        "patch_size": 4,
        "temporal_patch_size": 2,
        "spatial_merge_size": 2,
        "in_channels": 3,
        "hidden_act": "gelu_pytorch_tanh",
        "num_position_embeddings": 36,
        "deepstack_visual_indexes": [0, 2],
    }
    return {
        "architectures": ["Qwen3VLForConditionalGeneration"],
        "model_type": "qwen3_vl",
        "text_config": text,
        "vision_config": vision,
        "image_token_id": IMAGE_TOKEN,
        "tie_word_embeddings": False,
        "eos_token_id": 2,
    }


def _qwen3_vl(b, top, quantized_vision):
    c, v = top["text_config"], top["vision_config"]
    d, f = c["hidden_size"], c["intermediate_size"]
    H, Hkv, D = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    p = "language_model.model."
    b.quantized(p + "embed_tokens", c["vocab_size"], d, spread=20.0)
    for i in range(c["num_hidden_layers"]):
        l = "%slayers.%d." % (p, i)
        b.norm(l + "input_layernorm.weight", d)
        b.norm(l + "post_attention_layernorm.weight", d)
        a = l + "self_attn."
        b.quantized(a + "q_proj", H * D, d, spread=2.0)
        b.quantized(a + "k_proj", Hkv * D, d, spread=2.0)
        b.quantized(a + "v_proj", Hkv * D, d)
        b.quantized(a + "o_proj", d, H * D)
        b.norm(a + "q_norm.weight", D)
        b.norm(a + "k_norm.weight", D)
        b.quantized(l + "mlp.gate_proj", f, d)
        b.quantized(l + "mlp.up_proj", f, d)
        b.quantized(l + "mlp.down_proj", d, f)
    b.norm(p + "norm.weight", d)
    b.quantized("language_model.lm_head", c["vocab_size"], d, spread=6.0)

    vh, M = v["hidden_size"], v["spatial_merge_size"]
    wide = vh * M * M
    t = "vision_tower."

    def linear(module, rows, cols, spread=1.0):
        if quantized_vision:
            b.quantized(module, rows, cols, spread=spread)
        else:
            b.bf16(module + ".weight", b.rng.normal(0.0, spread / np.sqrt(cols), size=(rows, cols)))
        b.bf16(module + ".bias", b.rng.normal(0.0, 0.05, size=rows))

    def norm(name, size):
        b.norm(name + ".weight", size)
        b.bf16(name + ".bias", b.rng.normal(0.0, 0.1, size=size))

    P, T = v["patch_size"], v["temporal_patch_size"]
    b.bf16(t + "patch_embed.proj.weight", b.rng.normal(0.0, 1.0 / np.sqrt(3 * T * P * P), size=(vh, T, P, P, 3)))
    b.bf16(t + "patch_embed.proj.bias", b.rng.normal(0.0, 0.1, size=vh))
    b.bf16(t + "pos_embed.weight", b.rng.normal(0.0, 0.5, size=(v["num_position_embeddings"], vh)))
    for i in range(v["depth"]):
        blk = "%sblocks.%d." % (t, i)
        norm(blk + "norm1", vh)
        norm(blk + "norm2", vh)
        linear(blk + "attn.qkv", 3 * vh, vh, spread=2.0)
        linear(blk + "attn.proj", vh, vh)
        linear(blk + "mlp.linear_fc1", v["intermediate_size"], vh)
        linear(blk + "mlp.linear_fc2", vh, v["intermediate_size"])
    mergers = [(t + "merger.", vh)] + [("%sdeepstack_merger_list.%d." % (t, j), wide)
                                       for j in range(len(v["deepstack_visual_indexes"]))]
    for m, size in mergers:
        norm(m + "norm", size)
        linear(m + "linear_fc1", wide, wide)
        linear(m + "linear_fc2", c["hidden_size"], wide, spread=3.0)


def write_vision(folder, quantized_vision, seed=None):
    """Writes the tiny qwen3_vl model (config, weights, preprocessor settings)
    into `folder` and returns its config."""
    config = _qwen3_vl_config()
    b = _Builder(VISION_SEED if seed is None else seed)
    _qwen3_vl(b, config, quantized_vision)
    quant = {"group_size": GROUP_SIZE, "bits": BITS}
    quant.update(b.overrides)
    config["quantization"] = quant
    from layout import layout

    stored = sorted((n, t.dtype, t.shape) for n, t in b.tensors.items())
    if stored != layout(config, quantized_vision=quantized_vision):
        raise AssertionError("the tiny qwen3_vl model's tensors differ from its layout")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
    v = config["vision_config"]
    with open(os.path.join(folder, "preprocessor_config.json"), "w", encoding="utf-8") as f:
        json.dump({"patch_size": v["patch_size"], "temporal_patch_size": v["temporal_patch_size"],
                   "merge_size": v["spatial_merge_size"], "size": {"shortest_edge": 64, "longest_edge": 1 << 20},
                   "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "rescale_factor": 1 / 255}, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), b.tensors, {"format": "mlx"})
    return config


# The tiled vision-language model (smolvlm): float16 throughout, as the
# catalogue's conversion is; 18 x 18 tiles of 4-pixel patches (the last 2
# pixels of each side outside every patch, as 384 is for patches of 14) folded
# 2 x 2, so 4 image tokens a picture; images resized to a longest edge of 54.
SMOLVLM_SEED = 12
SMOLVLM_MARKERS = {"<fake_token_around_image>": 301, "<global-img>": 302, "\n": 14, "\n\n": 15}
SMOLVLM_MARKERS.update({"<row_%d_col_%d>" % (r, c): 303 + (r - 1) * 4 + (c - 1) for r in (1, 2, 3, 4)
                        for c in (1, 2, 3, 4)})


def _smolvlm_config():
    text = {
        "model_type": "llama",
        "hidden_size": 64,
        "intermediate_size": 128,
        "num_hidden_layers": 3,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "head_dim": 16,
        "rms_norm_eps": 1e-5,
        "rope_theta": 130000,
        "max_position_embeddings": 8192,
        "tie_word_embeddings": False,
        "vocab_size": VOCAB,
    }
    vision = {
        "model_type": "smolvlm_vision",
        "hidden_size": 32,
        "intermediate_size": 64,
        "num_hidden_layers": 2,
        "num_attention_heads": 2,
        "image_size": 18,
        "patch_size": 4,
        "num_channels": 3,
        "layer_norm_eps": 1e-6,
        "hidden_act": "gelu_pytorch_tanh",
    }
    return {
        "architectures": ["SmolVLMForConditionalGeneration"],
        "model_type": "smolvlm",
        "text_config": text,
        "vision_config": vision,
        "scale_factor": 2,
        "image_token_id": IMAGE_TOKEN,
        "tie_word_embeddings": False,
        "eos_token_id": 2,
    }


def write_smolvlm(folder, seed=None):
    """Writes the tiny smolvlm model (config, float16 weights, preprocessor
    settings) into `folder` and returns its config."""
    config = _smolvlm_config()
    c, v = config["text_config"], config["vision_config"]
    rng = np.random.default_rng(SMOLVLM_SEED if seed is None else seed)
    tensors = {}

    def f16(name, values):
        tensors[name] = Tensor("F16", np.asarray(values, dtype=np.float16))

    def weight(name, rows, cols, spread=1.0):
        f16(name, rng.normal(0.0, spread / np.sqrt(cols), size=(rows, cols)))

    def norm(name, size, bias):
        f16(name + ".weight", 1.0 + rng.normal(0.0, 0.15, size=size))
        if bias:
            f16(name + ".bias", rng.normal(0.0, 0.1, size=size))

    d, f = c["hidden_size"], c["intermediate_size"]
    H, Hkv, D = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    p = "language_model."
    f16(p + "embed_tokens.weight", rng.normal(0.0, 1.0, size=(c["vocab_size"], d)))
    for i in range(c["num_hidden_layers"]):
        l = "%slayers.%d." % (p, i)
        norm(l + "input_layernorm", d, False)
        norm(l + "post_attention_layernorm", d, False)
        weight(l + "self_attn.q_proj.weight", H * D, d, 2.0)
        weight(l + "self_attn.k_proj.weight", Hkv * D, d, 2.0)
        weight(l + "self_attn.v_proj.weight", Hkv * D, d)
        weight(l + "self_attn.o_proj.weight", d, H * D)
        weight(l + "mlp.gate_proj.weight", f, d)
        weight(l + "mlp.up_proj.weight", f, d)
        weight(l + "mlp.down_proj.weight", d, f)
    norm(p + "norm", d, False)
    weight(p + "lm_head.weight", c["vocab_size"], d, 6.0)

    vh, vi, P = v["hidden_size"], v["intermediate_size"], v["patch_size"]
    side, s = v["image_size"] // P, config["scale_factor"]
    t = "vision_model."
    f16(t + "embeddings.patch_embedding.weight", rng.normal(0.0, 1.0 / np.sqrt(3 * P * P), size=(vh, P, P, 3)))
    f16(t + "embeddings.patch_embedding.bias", rng.normal(0.0, 0.1, size=vh))
    f16(t + "embeddings.position_embedding.weight", rng.normal(0.0, 0.5, size=(side * side, vh)))
    for i in range(v["num_hidden_layers"]):
        b = "%sencoder.layers.%d." % (t, i)
        for name, rows, cols, spread in (("self_attn.q_proj", vh, vh, 2.0), ("self_attn.k_proj", vh, vh, 2.0),
                                         ("self_attn.v_proj", vh, vh, 1.0), ("self_attn.out_proj", vh, vh, 1.0),
                                         ("mlp.fc1", vi, vh, 1.0), ("mlp.fc2", vh, vi, 1.0)):
            weight(b + name + ".weight", rows, cols, spread)
            f16(b + name + ".bias", rng.normal(0.0, 0.05, size=rows))
        norm(b + "layer_norm1", vh, True)
        norm(b + "layer_norm2", vh, True)
    norm(t + "post_layernorm", vh, True)
    weight("connector.modality_projection.proj.weight", d, vh * s * s, 3.0)

    from layout import layout

    stored = sorted((n, t.dtype, list(t.shape)) for n, t in tensors.items())
    if stored != [(n, dt, list(sh)) for n, dt, sh in layout(config)]:
        raise AssertionError("the tiny smolvlm model's tensors differ from its layout")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as fp:
        json.dump(config, fp, indent=2)
    with open(os.path.join(folder, "preprocessor_config.json"), "w", encoding="utf-8") as fp:
        json.dump({"do_resize": True, "size": {"longest_edge": 54}, "max_image_size": {"longest_edge": 18},
                   "do_image_splitting": True, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
                   "rescale_factor": 1 / 255}, fp)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors, {"format": "mlx"})
    return config


def write(folder, architecture, seed=None):
    """Writes the tiny `architecture` model into `folder` and returns its
    config."""
    config = _configs()[architecture]
    b = _Builder(SEEDS[architecture] if seed is None else seed)
    _WRITERS[architecture](b, config)
    config = dict(config)
    quant = {"group_size": GROUP_SIZE, "bits": BITS}
    quant.update(b.overrides)
    config["quantization"] = quant
    config["quantization_config"] = quant
    from layout import layout

    stored = sorted((n, t.dtype, t.shape) for n, t in b.tensors.items())
    if stored != layout(config):
        raise AssertionError("the tiny %s model's tensors differ from its layout" % architecture)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
    write_safetensors(os.path.join(folder, "model.safetensors"), b.tensors, {"format": "mlx"})
    write_tokenizer(folder)
    return config


# The LFM2-VL model: its variants (a float tower and projector without a
# projector norm, as published, or a quantized one with the norm), its image
# token and marker tokens, and a seed as above.
LFM2_VL_VARIANTS = {"lfm2_vl": False, "lfm2_vl (quantized tower)": True}
LFM2_VL_SEED = 5
LFM2_VL_MARKERS = {"<|image_start|>": 301, "<|image_end|>": 302}


def _lfm2_vl_config():
    text = dict(_configs()["lfm2"])
    text.pop("architectures")
    vision = {
        "model_type": "siglip2_vision_model",
        "hidden_size": 32,
        "intermediate_size": 64,
        "num_hidden_layers": 3,
        "num_attention_heads": 2,
        "num_channels": 3,
        "patch_size": 4,
        "num_patches": 64,
        "layer_norm_eps": 1e-6,
        "hidden_act": "gelu_pytorch_tanh",
        "vision_use_head": False,
    }
    return {
        "architectures": ["Lfm2VlForConditionalGeneration"],
        "model_type": "lfm2_vl",
        "text_config": text,
        "vision_config": vision,
        "image_token_id": IMAGE_TOKEN,
        "downsample_factor": 2,
        "projector_hidden_size": 96,
        "projector_hidden_act": "gelu",
        "projector_bias": True,
        "projector_use_layernorm": True,
        "use_image_special_tokens": True,
        "vision_feature_layer": -1,
        "eos_token_id": 2,
    }


def _lfm2_vl(b, top, quantized_vision):
    _lfm2(b, top["text_config"])
    for store in (b.tensors, b.overrides):
        for name in [n for n in store if n.startswith("model.")]:
            store["language_model." + name] = store.pop(name)
    v = top["vision_config"]
    vh, vi, f = v["hidden_size"], v["intermediate_size"], top["downsample_factor"]
    wide = vh * f * f

    def linear(module, rows, cols, spread=1.0):
        if quantized_vision:
            b.quantized(module, rows, cols, spread=spread)
        else:
            b.bf16(module + ".weight", b.rng.normal(0.0, spread / np.sqrt(cols), size=(rows, cols)))
        b.bf16(module + ".bias", b.rng.normal(0.0, 0.05, size=rows))

    def norm(name, size):
        b.norm(name + ".weight", size)
        b.bf16(name + ".bias", b.rng.normal(0.0, 0.1, size=size))

    t = "vision_tower."
    P = v["patch_size"]
    # 48 patch values are no whole number of quantization groups: the
    # quantized variant lists the patch embedding as kept in float.
    b.bf16(t + "embeddings.patch_embedding.weight", b.rng.normal(0.0, 1.0 / np.sqrt(3 * P * P), size=(vh, 3 * P * P)))
    b.bf16(t + "embeddings.patch_embedding.bias", b.rng.normal(0.0, 0.05, size=vh))
    if quantized_vision:
        b.overrides[t + "embeddings.patch_embedding"] = False
    b.bf16(t + "embeddings.position_embedding.weight", b.rng.normal(0.0, 0.5, size=(v["num_patches"], vh)))
    for i in range(v["num_hidden_layers"]):
        blk = "%sencoder.layers.%d." % (t, i)
        norm(blk + "layer_norm1", vh)
        norm(blk + "layer_norm2", vh)
        for proj in ("q_proj", "k_proj", "v_proj"):
            linear(blk + "self_attn." + proj, vh, vh, spread=2.0)
        linear(blk + "self_attn.out_proj", vh, vh)
        linear(blk + "mlp.fc1", vi, vh)
        linear(blk + "mlp.fc2", vh, vi)
    norm(t + "post_layernorm", vh)
    m = "multi_modal_projector."
    if top["projector_use_layernorm"]:
        norm(m + "layer_norm", wide)
    linear(m + "linear_1", top["projector_hidden_size"], wide)
    linear(m + "linear_2", top["text_config"]["hidden_size"], top["projector_hidden_size"], spread=3.0)


def write_lfm2_vl(folder, quantized_vision, seed=None):
    """Writes the tiny lfm2_vl model (config, weights, processor settings, a
    tokenizer with the image marker tokens) into `folder` and returns its
    config."""
    config = _lfm2_vl_config()
    # The float variant is laid out as the published checkpoints are, without
    # a projector norm; the quantized one keeps the norm so that path stays
    # compared too.
    config["projector_use_layernorm"] = quantized_vision
    b = _Builder(LFM2_VL_SEED if seed is None else seed)
    _lfm2_vl(b, config, quantized_vision)
    quant = {"group_size": GROUP_SIZE, "bits": BITS}
    quant.update(b.overrides)
    config["quantization"] = quant
    from layout import layout

    stored = sorted((n, t.dtype, t.shape) for n, t in b.tensors.items())
    if stored != layout(config, quantized_vision=quantized_vision):
        raise AssertionError("the tiny lfm2_vl model's tensors differ from its layout")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(folder, "preprocessor_config.json"), "w", encoding="utf-8") as f:
        json.dump({"encoder_patch_size": config["vision_config"]["patch_size"], "downsample_factor": 2,
                   "min_image_tokens": 4, "max_image_tokens": 16, "do_image_splitting": False,
                   "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "rescale_factor": 1 / 255}, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), b.tensors, {"format": "mlx"})
    write_tokenizer(folder)
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        tokenizer = json.load(f)
    for content, token in LFM2_VL_MARKERS.items():
        tokenizer["added_tokens"].append({"id": token, "content": content, "single_word": False, "lstrip": False,
                                          "rstrip": False, "normalized": False, "special": True})
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    return config


def _byte_chars():
    """The byte-level BPE alphabet: printable bytes stand for themselves, the
    others map to code points from 256 up."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = {}
    extra = 0
    for byte in range(256):
        if byte in keep:
            chars[byte] = chr(byte)
        else:
            chars[byte] = chr(256 + extra)
            extra += 1
    return chars


def write_tokenizer(folder):
    """A byte-level BPE tokenizer: <pad> 0, <s> 1, </s> 2, <end_of_turn> 3,
    the 256 bytes from 4, a few merges after them; the model's vocabulary is
    larger, as real models' often is."""
    chars = _byte_chars()
    vocab = {"<pad>": 0, "<s>": 1, "</s>": 2, "<end_of_turn>": 3}
    for byte in range(256):
        vocab[chars[byte]] = 4 + byte
    merges = [("Ġ", "t"), ("h", "e"), ("Ġt", "he"), ("i", "n"), ("e", "r"), ("a", "n"), ("o", "n")]
    for left, right in merges:
        vocab[left + right] = len(vocab)
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": True} for t, i in list(vocab.items())[:4]]
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    config = {
        "bos_token": "<s>",
        "eos_token": "</s>",
        "pad_token": "<pad>",
        "chat_template": "{% for m in messages %}<s>{{ m['role'] }}\n{{ m['content'] }}<end_of_turn>\n{% endfor %}"
                         "{% if add_generation_prompt %}<s>assistant\n{% endif %}",
    }
    with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)


if __name__ == "__main__":
    import sys

    if len(sys.argv) != 3 or sys.argv[1] not in ARCHITECTURES:
        sys.exit("usage: tiny.py {%s} FOLDER" % ",".join(ARCHITECTURES))
    write(sys.argv[2], sys.argv[1])
