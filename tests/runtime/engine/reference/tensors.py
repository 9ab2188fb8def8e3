"""Safetensors files and MLX affine group quantization, written from the
formats' descriptions so the reference shares no code with the engine.

Safetensors: an 8-byte little-endian header length, a JSON header mapping each
tensor name to {dtype, shape, data_offsets} (offsets relative to the end of the
header), then the raw little-endian data.

MLX affine quantization of a [out, in] matrix with group size G and b bits:
  weight  uint32 [out, in*b/32]  the b-bit codes q packed little-endian along
                                 the input dimension (code i of a row sits in
                                 word i // (32/b) at bit (i % (32/b)) * b)
  scales  bf16   [out, in/G]
  biases  bf16   [out, in/G]
and the real weight is w[o, i] = scales[o, i//G] * q[o, i] + biases[o, i//G].
"""

import json
import struct

import numpy as np

_DTYPES = {
    "F32": (np.float32, 4),
    "F16": (np.float16, 2),
    "BF16": (np.uint16, 2),  # kept as raw bits; see bf16_to_f32
    "U32": (np.uint32, 4),
    "I32": (np.int32, 4),
    "U8": (np.uint8, 1),
}


class Tensor:
    """A tensor as stored: its safetensors dtype name and a numpy array of the
    stored values (bf16 as uint16 bit patterns)."""

    def __init__(self, dtype, array):
        if dtype not in _DTYPES:
            raise ValueError("unsupported dtype " + dtype)
        self.dtype = dtype
        self.array = np.ascontiguousarray(array, dtype=_DTYPES[dtype][0])

    @property
    def shape(self):
        return list(self.array.shape)

    def to_f32(self):
        if self.dtype == "BF16":
            return bf16_to_f32(self.array)
        return self.array.astype(np.float32)


def f32_to_bf16(values):
    """Rounds float32 values to bfloat16 (round to nearest even), returning the
    16-bit patterns."""
    bits = np.asarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounding = ((bits >> 16) & 1) + 0x7FFF
    return ((bits + rounding) >> 16).astype(np.uint16)


def bf16_to_f32(bits):
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def write_safetensors(path, tensors, metadata=None):
    header = {}
    offset = 0
    blobs = []
    for name in sorted(tensors):
        t = tensors[name]
        data = t.array.astype(t.array.dtype.newbyteorder("<"), copy=False).tobytes()
        header[name] = {"dtype": t.dtype, "shape": t.shape, "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    (length,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8 : 8 + length].decode("utf-8"))
    base = 8 + length
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        numpy_type, size = _DTYPES[entry["dtype"]]
        begin, end = entry["data_offsets"]
        count = int(np.prod(entry["shape"])) if entry["shape"] else 1
        if end - begin != count * size:
            raise ValueError("tensor %s: %d bytes for shape %s" % (name, end - begin, entry["shape"]))
        array = np.frombuffer(raw, dtype=np.dtype(numpy_type).newbyteorder("<"), count=count, offset=base + begin)
        out[name] = Tensor(entry["dtype"], array.reshape(entry["shape"]))
    return out


def pack_codes(codes, bits):
    """Packs integer codes [out, in] into uint32 words [out, in*bits/32]."""
    codes = np.asarray(codes, dtype=np.uint64)
    per_word = 32 // bits
    rows, cols = codes.shape
    if cols % per_word:
        raise ValueError("input dimension %d is not a multiple of %d" % (cols, per_word))
    grouped = codes.reshape(rows, cols // per_word, per_word)
    words = np.zeros((rows, cols // per_word), dtype=np.uint64)
    for j in range(per_word):
        words |= grouped[:, :, j] << np.uint64(j * bits)
    return words.astype(np.uint32)


def unpack_codes(words, bits):
    words = np.asarray(words, dtype=np.uint32).astype(np.uint64)
    per_word = 32 // bits
    mask = np.uint64((1 << bits) - 1)
    parts = [(words >> np.uint64(j * bits)) & mask for j in range(per_word)]
    rows, count = words.shape
    return np.stack(parts, axis=-1).reshape(rows, count * per_word).astype(np.float32)


def dequantize(weight, scales, biases, group_size, bits):
    """The real [out, in] float32 matrix of an MLX affine-quantized weight."""
    codes = unpack_codes(weight.array, bits)
    rows, cols = codes.shape
    s = scales.to_f32()
    b = biases.to_f32()
    if s.shape != (rows, cols // group_size):
        raise ValueError("scales of shape %s for a [%d, %d] weight with group size %d" % (s.shape, rows, cols, group_size))
    s = np.repeat(s, group_size, axis=1)
    b = np.repeat(b, group_size, axis=1)
    return (s * codes + b).astype(np.float32)
