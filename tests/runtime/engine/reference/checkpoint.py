"""Reads an MLX model folder (config.json and model*.safetensors) for the
reference forward passes: every weight comes back as a float64 torch tensor,
dequantized where the file holds it quantized."""

import json
import os

import numpy as np
import torch

from tensors import dequantize, read_safetensors


class Checkpoint:
    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.tensors = {}
        names = sorted(n for n in os.listdir(folder) if n.endswith(".safetensors"))
        if not names:
            raise FileNotFoundError("no .safetensors file in " + folder)
        for name in names:
            self.tensors.update(read_safetensors(os.path.join(folder, name)))
        quant = self.config.get("quantization") or self.config.get("quantization_config") or {}
        self.group_size = quant.get("group_size")
        self.bits = quant.get("bits")
        self.overrides = {k: v for k, v in quant.items() if isinstance(v, (dict, bool))}
        self._cache = {}

    def text_config(self):
        """The language model's settings: text_config where the model nests
        them (a multimodal wrapper), the top level otherwise."""
        return self.config.get("text_config") or self.config

    def has(self, name):
        return name in self.tensors

    def _quant_params(self, module):
        override = self.overrides.get(module)
        if isinstance(override, dict):
            return override.get("group_size", self.group_size), override.get("bits", self.bits)
        return self.group_size, self.bits

    def get(self, name):
        """The real values of tensor `name` as float64 (computed once)."""
        if name not in self._cache:
            self._cache[name] = self._load(name)
        return self._cache[name]

    def _load(self, name):
        if name not in self.tensors:
            raise KeyError("checkpoint has no tensor " + name)
        t = self.tensors[name]
        if name.endswith(".weight"):
            module = name[: -len(".weight")]
            if module + ".scales" in self.tensors:
                group_size, bits = self._quant_params(module)
                w = dequantize(t, self.tensors[module + ".scales"], self.tensors[module + ".biases"], group_size, bits)
                return torch.from_numpy(w.astype(np.float64))
        return torch.from_numpy(t.to_f32().astype(np.float64))
