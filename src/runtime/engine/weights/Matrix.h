#pragma once

// A weight matrix as the kernels see it: rows = output features, cols = input
// features, read in place from the mapped file.
//
// Kinds: F32, F16, BF16 (row-major [rows, cols]) and Affine, the MLX affine
// group quantization: each row is cut into groups of groupSize inputs; a value
// is w = scale × q + bias with q an unsigned bits-wide code. Codes form a
// little-endian bit stream per row (code j at bits [j·bits, (j+1)·bits)),
// stored as uint32 words: [rows, cols·bits/32]. scales and biases are
// [rows, cols/groupSize] in scaleType (BF16 in the MLX files, F16 or F32 also
// read).
//
// quantizeAffine/dequantizeAffine are the scalar definitions the kernels and
// tests are checked against; the writer of test and benchmark checkpoints uses
// quantizeAffine.

#include "runtime/engine/weights/DType.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::engine {

enum class MatrixKind : uint8_t { F32, F16, BF16, Affine };

struct Matrix {
    MatrixKind kind = MatrixKind::F32;
    int rows = 0;
    int cols = 0;
    const void *data = nullptr;
    // Affine only.
    const void *scales = nullptr;
    const void *biases = nullptr;
    DType scaleType = DType::BF16;
    int bits = 0;
    int groupSize = 0;

    bool valid() const { return data != nullptr; }
    // uint32 words per row (Affine).
    int wordsPerRow() const { return cols * bits / 32; }
    int groupsPerRow() const { return groupSize ? cols / groupSize : 0; }
    // Bytes a full product reads.
    uint64_t bytes() const;
    std::string describe() const;
};

// Element of a scale or bias array.
inline float scaleAt(const void *p, DType type, size_t i) {
    switch (type) {
    case DType::BF16:
        return bf16ToFloat(static_cast<const uint16_t *>(p)[i]);
    case DType::F16:
        return f16ToFloat(static_cast<const uint16_t *>(p)[i]);
    default:
        return static_cast<const float *>(p)[i];
    }
}

// Code j of a row stored as a little-endian bit stream.
inline uint32_t affineCode(const uint32_t *row, int bits, int j) {
    const uint64_t bit = uint64_t(j) * uint64_t(bits);
    const uint32_t word = uint32_t(bit >> 5);
    const uint32_t shift = uint32_t(bit & 31);
    uint64_t v = row[word] >> shift;
    if (shift + uint32_t(bits) > 32)
        v |= uint64_t(row[word + 1]) << (32 - shift);
    return uint32_t(v & ((1u << bits) - 1u));
}

// Row r of m as floats (out holds m.cols).
void dequantizeRow(const Matrix &m, int r, float *out);

bool validAffineBits(int bits);
bool validGroupSize(int groupSize);

struct QuantizedData {
    std::vector<uint32_t> words;  // [rows, cols·bits/32]
    std::vector<uint16_t> scales; // [rows, cols/groupSize], BF16
    std::vector<uint16_t> biases;
};

// Min–max affine quantization of a row-major [rows, cols] matrix; scales and
// biases rounded to BF16 before the codes are chosen, so dequantization with
// them reproduces the codes' values exactly.
QuantizedData quantizeAffine(const float *w, int rows, int cols, int bits, int groupSize);

// A Matrix view of quantized data held in memory (tests, benchmarks).
Matrix affineView(const QuantizedData &q, int rows, int cols, int bits, int groupSize);

} // namespace vexlo::engine
