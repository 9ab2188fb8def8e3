/*
 * Sizes, describes, unpacks and builds weight matrices, plain float or affine-quantized.
 * quantizeAffine packs codes into a bit stream with one scale and bias per group, affineView wraps
 * that result as a Matrix without copying, and dequantizeRow turns a row back into floats. Packing
 * here and affineCode in the header must agree on the bit order, and both sides index scales and
 * biases as row × groups + group.
 */
#include "runtime/engine/weights/Matrix.h"

#include <algorithm>
#include <cmath>

namespace vexlo::engine {

uint64_t Matrix::bytes() const {
    switch (kind) {
    case MatrixKind::F32:
        return uint64_t(rows) * uint64_t(cols) * 4;
    case MatrixKind::F16:
    case MatrixKind::BF16:
        return uint64_t(rows) * uint64_t(cols) * 2;
    case MatrixKind::Affine:
        // The factor 2 counts a scale and a bias per group: one row of 64 inputs at 4 bits with
        // one BF16 group is 32 + 4 = 36 bytes.
        return uint64_t(rows) * (uint64_t(wordsPerRow()) * 4 + uint64_t(groupsPerRow()) * 2 * dtypeSize(scaleType));
    }
    return 0;
}

std::string Matrix::describe() const {
    // Indexed by the enum's value, so the order must follow MatrixKind.
    static const char *names[] = {"F32", "F16", "BF16", "affine"};
    std::string s = std::string(names[int(kind)]) + " " + std::to_string(rows) + "×" + std::to_string(cols);
    if (kind == MatrixKind::Affine)
        s += " (" + std::to_string(bits) + " bits, groups of " + std::to_string(groupSize) + ")";
    return s;
}

void dequantizeRow(const Matrix &m, int r, float *out) {
    const size_t n = size_t(m.cols);
    switch (m.kind) {
    case MatrixKind::F32: {
        const float *src = static_cast<const float *>(m.data) + size_t(r) * n;
        std::copy(src, src + n, out);
        return;
    }
    case MatrixKind::F16: {
        const uint16_t *src = static_cast<const uint16_t *>(m.data) + size_t(r) * n;
        for (size_t i = 0; i < n; ++i)
            out[i] = f16ToFloat(src[i]);
        return;
    }
    case MatrixKind::BF16: {
        const uint16_t *src = static_cast<const uint16_t *>(m.data) + size_t(r) * n;
        for (size_t i = 0; i < n; ++i)
            out[i] = bf16ToFloat(src[i]);
        return;
    }
    case MatrixKind::Affine: {
        const uint32_t *row = static_cast<const uint32_t *>(m.data) + size_t(r) * size_t(m.wordsPerRow());
        const int groups = m.groupsPerRow();
        // Fills groups × groupSize values, which is the whole row only when groupSize divides
        // cols; bindMatrix enforces that.
        for (int g = 0; g < groups; ++g) {
            const float s = scaleAt(m.scales, m.scaleType, size_t(r) * size_t(groups) + size_t(g));
            const float b = scaleAt(m.biases, m.scaleType, size_t(r) * size_t(groups) + size_t(g));
            for (int j = g * m.groupSize; j < (g + 1) * m.groupSize; ++j)
                out[j] = s * float(affineCode(row, m.bits, j)) + b;
        }
        return;
    }
    }
}

bool validAffineBits(int bits) { return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8; }
// Each size is a multiple of 32, so a group fills whole words at any bit width: 32 codes of 3 bits
// take 3 words.
bool validGroupSize(int groupSize) { return groupSize == 32 || groupSize == 64 || groupSize == 128; }

// cols must be a multiple of groupSize. For a group spanning -1 to 2 at 2 bits, levels is 3, scale
// 1 and bias -1; the value 0.4 gives 1.4, code 1, and reads back as 0.
QuantizedData quantizeAffine(const float *w, int rows, int cols, int bits, int groupSize) {
    QuantizedData q;
    const int groups = cols / groupSize;
    const int words = cols * bits / 32;
    // The words must start at zero because codes are ORed in.
    q.words.assign(size_t(rows) * size_t(words), 0);
    q.scales.resize(size_t(rows) * size_t(groups));
    q.biases.resize(size_t(rows) * size_t(groups));
    const float levels = float((1 << bits) - 1);
    for (int r = 0; r < rows; ++r) {
        uint32_t *row = q.words.data() + size_t(r) * size_t(words);
        for (int g = 0; g < groups; ++g) {
            const float *x = w + size_t(r) * size_t(cols) + size_t(g) * size_t(groupSize);
            float lo = x[0], hi = x[0];
            for (int j = 1; j < groupSize; ++j) {
                lo = std::min(lo, x[j]);
                hi = std::max(hi, x[j]);
            }
            float scale = (hi - lo) / levels;
            // A constant group has scale 0, which would divide by zero below. The negated
            // comparison also catches a NaN scale.
            if (!(scale > 1e-8f))
                scale = 1e-8f;
            const uint16_t s16 = floatToBf16(scale);
            const uint16_t b16 = floatToBf16(lo);
            // Codes are chosen against the rounded scale and bias, the ones a reader will use, not
            // the exact ones.
            const float s = bf16ToFloat(s16), b = bf16ToFloat(b16);
            q.scales[size_t(r) * size_t(groups) + size_t(g)] = s16;
            q.biases[size_t(r) * size_t(groups) + size_t(g)] = b16;
            for (int j = 0; j < groupSize; ++j) {
                const float v = std::nearbyint((x[j] - b) / s);
                // Rounding to BF16 can put b above the minimum or shrink s, so v may land outside
                // 0..levels and would spill into neighbouring codes without the clamp.
                const uint32_t code = uint32_t(std::clamp(v, 0.0f, levels));
                const uint64_t bit = uint64_t(g * groupSize + j) * uint64_t(bits);
                const size_t word = size_t(bit >> 5);
                const uint32_t shift = uint32_t(bit & 31);
                row[word] |= code << shift;
                // A code may straddle two words: at 3 bits, code 10 starts at bit 30, leaving two
                // bits in this word and one in the next. A row's last code ends on a word
                // boundary, so row[word + 1] stays inside the row.
                if (shift + uint32_t(bits) > 32)
                    row[word + 1] |= code >> (32 - shift);
            }
        }
    }
    return q;
}

// The view borrows q's vectors, so q must outlive it and not be resized.
Matrix affineView(const QuantizedData &q, int rows, int cols, int bits, int groupSize) {
    Matrix m;
    m.kind = MatrixKind::Affine;
    m.rows = rows;
    m.cols = cols;
    m.data = q.words.data();
    m.scales = q.scales.data();
    m.biases = q.biases.data();
    m.scaleType = DType::BF16;
    m.bits = bits;
    m.groupSize = groupSize;
    return m;
}

} // namespace vexlo::engine
