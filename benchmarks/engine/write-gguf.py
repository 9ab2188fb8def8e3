#!/usr/bin/env python3
"""Writes a Llama-style GGUF with random Q4_0 weights of a model's shapes.

    write-gguf.py <config.json> <out.gguf> [context]

The shapes (hidden size, layers, heads, key/value heads, head size,
feed-forward size, vocabulary) come from the model's config.json
("text_config" when present); every layer is plain attention + gated
feed-forward, which is what llama.cpp runs fastest, so the comparison is
generous to it. Q4_0 (4 bits + an f16 scale per 32 weights, 4.5 bits a
weight) matches the MLX 4-bit layout's 4.5 bits (groups of 64 with bf16
scale and bias). The embedding is tied, as in the catalogue models.
Pure Python (no numpy): random bytes come from os.urandom.
"""
import json
import os
import struct
import sys

ALIGN = 32
GGML_F32, GGML_Q4_0 = 0, 2
T_UINT32, T_INT32, T_FLOAT32, T_STRING, T_ARRAY = 4, 5, 6, 8, 9


def shapes(config):
    c = config.get("text_config", config)
    hidden = c["hidden_size"]
    heads = c["num_attention_heads"]
    kv = c.get("num_key_value_heads", heads)
    head_dim = c.get("head_dim") or hidden // heads
    ff = c.get("intermediate_size") or c.get("block_ff_dim")
    if c.get("block_auto_adjust_ff_dim"):  # lfm2
        ff = c.get("block_ff_dim", ff)
        ff = int(2 * ff / 3)
        if c.get("block_ffn_dim_multiplier"):
            ff = int(c["block_ffn_dim_multiplier"] * ff)
        m = c.get("block_multiple_of", 256)
        ff = m * ((ff + m - 1) // m)
    return dict(hidden=hidden, layers=c["num_hidden_layers"], heads=heads, kv=kv, head_dim=head_dim, ff=ff,
                vocab=c["vocab_size"])


class Writer:
    def __init__(self):
        self.kv = []
        self.tensors = []

    def string(self, s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b

    def add(self, key, vtype, value):
        out = self.string(key) + struct.pack("<I", vtype)
        if vtype == T_STRING:
            out += self.string(value)
        elif vtype == T_UINT32:
            out += struct.pack("<I", value)
        elif vtype == T_INT32:
            out += struct.pack("<i", value)
        elif vtype == T_FLOAT32:
            out += struct.pack("<f", value)
        self.kv.append(out)

    def add_array(self, key, etype, values):
        out = self.string(key) + struct.pack("<IIQ", T_ARRAY, etype, len(values))
        if etype == T_STRING:
            out += b"".join(self.string(v) for v in values)
        elif etype == T_FLOAT32:
            out += struct.pack("<%df" % len(values), *values)
        elif etype == T_INT32:
            out += struct.pack("<%di" % len(values), *values)
        self.kv.append(out)

    def tensor(self, name, dims, gtype):
        self.tensors.append((name, dims, gtype))


def q4_0(count):
    blocks = count // 32
    data = bytearray(os.urandom(blocks * 18))
    scale = struct.pack("<e", 0.002)
    data[0::18] = bytes([scale[0]]) * blocks
    data[1::18] = bytes([scale[1]]) * blocks
    return data


def main():
    config = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    context = int(sys.argv[3]) if len(sys.argv) > 3 else 4096
    s = shapes(config)
    w = Writer()
    w.add("general.architecture", T_STRING, "llama")
    w.add("general.name", T_STRING, "bench")
    w.add("general.alignment", T_UINT32, ALIGN)
    w.add("llama.context_length", T_UINT32, context)
    w.add("llama.embedding_length", T_UINT32, s["hidden"])
    w.add("llama.block_count", T_UINT32, s["layers"])
    w.add("llama.feed_forward_length", T_UINT32, s["ff"])
    w.add("llama.attention.head_count", T_UINT32, s["heads"])
    w.add("llama.attention.head_count_kv", T_UINT32, s["kv"])
    w.add("llama.attention.key_length", T_UINT32, s["head_dim"])
    w.add("llama.attention.value_length", T_UINT32, s["head_dim"])
    w.add("llama.rope.dimension_count", T_UINT32, s["head_dim"])
    w.add("llama.rope.freq_base", T_FLOAT32, 1000000.0)
    w.add("llama.attention.layer_norm_rms_epsilon", T_FLOAT32, 1e-6)
    w.add("llama.vocab_size", T_UINT32, s["vocab"])
    vocab = s["vocab"]
    tokens = ["<unk>", "<s>", "</s>"] + ["<0x%02X>" % b for b in range(256)]
    tokens += ["t%d" % i for i in range(len(tokens), vocab)]
    types = [2, 3, 3] + [6] * 256 + [1] * (vocab - 259)
    w.add("tokenizer.ggml.model", T_STRING, "llama")
    w.add_array("tokenizer.ggml.tokens", T_STRING, tokens[:vocab])
    w.add_array("tokenizer.ggml.scores", T_FLOAT32, [0.0] * vocab)
    w.add_array("tokenizer.ggml.token_type", T_INT32, types[:vocab])
    w.add("tokenizer.ggml.bos_token_id", T_UINT32, 1)
    w.add("tokenizer.ggml.eos_token_id", T_UINT32, 2)
    w.add("tokenizer.ggml.unknown_token_id", T_UINT32, 0)

    h, hd = s["hidden"], s["head_dim"]
    w.tensor("token_embd.weight", [h, vocab], GGML_Q4_0)
    w.tensor("output_norm.weight", [h], GGML_F32)
    for i in range(s["layers"]):
        p = "blk.%d." % i
        w.tensor(p + "attn_norm.weight", [h], GGML_F32)
        w.tensor(p + "attn_q.weight", [h, s["heads"] * hd], GGML_Q4_0)
        w.tensor(p + "attn_k.weight", [h, s["kv"] * hd], GGML_Q4_0)
        w.tensor(p + "attn_v.weight", [h, s["kv"] * hd], GGML_Q4_0)
        w.tensor(p + "attn_output.weight", [s["heads"] * hd, h], GGML_Q4_0)
        w.tensor(p + "ffn_norm.weight", [h], GGML_F32)
        w.tensor(p + "ffn_gate.weight", [h, s["ff"]], GGML_Q4_0)
        w.tensor(p + "ffn_up.weight", [h, s["ff"]], GGML_Q4_0)
        w.tensor(p + "ffn_down.weight", [s["ff"], h], GGML_Q4_0)

    def nbytes(dims, gtype):
        n = 1
        for d in dims:
            n *= d
        return n * 4 if gtype == GGML_F32 else n // 32 * 18

    infos = b""
    offset = 0
    offsets = []
    for name, dims, gtype in w.tensors:
        offsets.append(offset)
        infos += w.string(name) + struct.pack("<I", len(dims)) + struct.pack("<%dQ" % len(dims), *dims)
        infos += struct.pack("<IQ", gtype, offset)
        offset += (nbytes(dims, gtype) + ALIGN - 1) // ALIGN * ALIGN
    header = b"GGUF" + struct.pack("<IQQ", 3, len(w.tensors), len(w.kv)) + b"".join(w.kv) + infos
    header += b"\0" * ((ALIGN - len(header) % ALIGN) % ALIGN)
    tmp = out + ".part"
    with open(tmp, "wb") as f:
        f.write(header)
        for (name, dims, gtype), off in zip(w.tensors, offsets):
            n = 1
            for d in dims:
                n *= d
            data = struct.pack("<%df" % n, *([1.0] * n)) if gtype == GGML_F32 else q4_0(n)
            f.write(data)
            f.write(b"\0" * ((ALIGN - len(data) % ALIGN) % ALIGN))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
