// Portable kernels: the reference every SIMD kernel is tested against.

#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vexlo::engine {

namespace scalar {

void matmulRows(const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd) {
    const int cols = w.cols;
    std::vector<float> row(static_cast<size_t>(cols));
    for (int r = rowBegin; r < rowEnd; ++r) {
        if (w.kind == MatrixKind::Affine) {
            // Σ (s·q + b)·x = s·Σ q·x + b·Σ x, per group.
            const uint32_t *codes = static_cast<const uint32_t *>(w.data) + size_t(r) * size_t(w.wordsPerRow());
            const int groups = w.groupsPerRow();
            for (int t = 0; t < n; ++t) {
                const float *xt = x + size_t(t) * size_t(cols);
                float acc = 0;
                for (int g = 0; g < groups; ++g) {
                    const size_t gi = size_t(r) * size_t(groups) + size_t(g);
                    const float s = scaleAt(w.scales, w.scaleType, gi);
                    const float b = scaleAt(w.biases, w.scaleType, gi);
                    float qx = 0, sx = 0;
                    for (int j = g * w.groupSize; j < (g + 1) * w.groupSize; ++j) {
                        qx += float(affineCode(codes, w.bits, j)) * xt[j];
                        sx += xt[j];
                    }
                    acc += s * qx + b * sx;
                }
                y[size_t(t) * size_t(w.rows) + size_t(r)] = acc;
            }
            continue;
        }
        dequantizeRow(w, r, row.data());
        for (int t = 0; t < n; ++t) {
            const float *xt = x + size_t(t) * size_t(cols);
            float acc = 0;
            for (int c = 0; c < cols; ++c)
                acc += row[size_t(c)] * xt[c];
            y[size_t(t) * size_t(w.rows) + size_t(r)] = acc;
        }
    }
}

} // namespace scalar

bool cpuSupportsAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    }();
    return supported;
#else
    return false;
#endif
}

namespace {
std::atomic<int> g_isa{-1};

Isa initialIsa() {
    const char *env = std::getenv("VEXLO_ENGINE_ISA");
    if (env && std::strcmp(env, "scalar") == 0)
        return Isa::Scalar;
    return cpuSupportsAvx2() ? Isa::Avx2 : Isa::Scalar;
}
} // namespace

Isa activeIsa() {
    int v = g_isa.load(std::memory_order_relaxed);
    if (v < 0) {
        v = int(initialIsa());
        g_isa.store(v, std::memory_order_relaxed);
    }
    return Isa(v);
}

void setActiveIsa(Isa isa) {
    if (isa == Isa::Avx2 && !cpuSupportsAvx2())
        isa = Isa::Scalar;
    g_isa.store(int(isa), std::memory_order_relaxed);
}

void matmulRows(Isa isa, const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd) {
    if (isa == Isa::Avx2 && cpuSupportsAvx2())
        avx2::matmulRows(w, x, n, y, rowBegin, rowEnd);
    else
        scalar::matmulRows(w, x, n, y, rowBegin, rowEnd);
}

void matmul(ThreadPool &pool, const Matrix &w, const float *x, int n, float *y) {
    const Isa isa = activeIsa();
    // Rows in multiples of 16 (the tiled kernel's block); fewer, larger
    // blocks when many tokens share each dequantized tile.
    const int64_t blocks = (int64_t(w.rows) + kMatmulRowBlock - 1) / kMatmulRowBlock;
    pool.parallelFor(blocks, 1, [&](int64_t b0, int64_t b1) {
        const int r0 = int(b0 * kMatmulRowBlock);
        const int r1 = int(std::min<int64_t>(b1 * kMatmulRowBlock, w.rows));
        matmulRows(isa, w, x, n, y, r0, r1);
    });
}

void matmulMany(ThreadPool &pool, const MatmulTarget *targets, int count, const float *x, int n) {
    const Isa isa = activeIsa();
    std::vector<int64_t> firstBlock(size_t(count) + 1, 0);
    for (int i = 0; i < count; ++i)
        firstBlock[size_t(i) + 1] = firstBlock[size_t(i)] + (int64_t(targets[i].w->rows) + kMatmulRowBlock - 1) / kMatmulRowBlock;
    pool.parallelFor(firstBlock.back(), 1, [&](int64_t b0, int64_t b1) {
        for (int i = 0; i < count && b0 < b1; ++i) {
            const int64_t lo = std::max(b0, firstBlock[size_t(i)]);
            const int64_t hi = std::min(b1, firstBlock[size_t(i) + 1]);
            if (lo >= hi)
                continue;
            const Matrix &w = *targets[i].w;
            const int r0 = int((lo - firstBlock[size_t(i)]) * kMatmulRowBlock);
            const int r1 = int(std::min<int64_t>((hi - firstBlock[size_t(i)]) * kMatmulRowBlock, w.rows));
            matmulRows(isa, w, x, n, targets[i].y, r0, r1);
        }
    });
}

float dot(const float *a, const float *b, int n) {
    if (activeIsa() == Isa::Avx2)
        return avx2::dot(a, b, n);
    float acc = 0;
    for (int i = 0; i < n; ++i)
        acc += a[i] * b[i];
    return acc;
}

void axpy(float a, const float *x, float *y, int n) {
    if (activeIsa() == Isa::Avx2)
        return avx2::axpy(a, x, y, n);
    for (int i = 0; i < n; ++i)
        y[i] += a * x[i];
}

} // namespace vexlo::engine
