// Portable kernels: the reference every SIMD kernel is tested against.

#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vexlo::engine {

namespace scalar {

// Fills y[t · rows + r] for the rows in [rowBegin, rowEnd) and all n tokens, so callers can hand
// disjoint row ranges to different threads without their writes meeting. An affine matrix is
// multiplied straight from its packed codes, while the other kinds go through dequantizeRow.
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
                // The bias is factored out of the inner loop, so each group needs two running
                // sums. With s = 0.5, b = -1, codes 3 and 1 and inputs 2 and 4, qx is 10 and sx is
                // 6, giving 5 - 6 = -1, the same as 0.5 · 2 - 0.5 · 4.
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
        // The row is expanded once and then reused for all n tokens, which is why the token loop
        // sits inside the row loop.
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

// Integer product for inputs made by quantizeActivationRow, where an input is about scale ·
// (kInt8Rest · q + rest) with one scale per run of 32 columns. Codes are read as 4-bit whatever
// w.bits says, so the matrix must pass int8Applies first.
void matmulRowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    const int cols = w.cols;
    const int runs = cols / 32;
    const int groups = w.groupsPerRow();
    for (int r = rowBegin; r < rowEnd; ++r) {
        const uint32_t *codes = static_cast<const uint32_t *>(w.data) + size_t(r) * size_t(w.wordsPerRow());
        for (int t = 0; t < x.n; ++t) {
            const int8_t *q = x.q.data() + size_t(t) * size_t(cols);
            const int8_t *rest = x.rest.data() + size_t(t) * size_t(cols);
            float acc = 0;
            for (int b = 0; b < runs; ++b) {
                int32_t isum = 0;
                for (int c = b * 32; c < b * 32 + 32; ++c) {
                    // The quantizer stores column c at int8Position(c), so both int8 arrays have
                    // to be read through the same mapping, while the weight codes stay in column
                    // order.
                    const int p = int8Position(c);
                    isum += int32_t(affineCode(codes, 4, c)) * (kInt8Rest * int32_t(q[p]) + int32_t(rest[p]));
                }
                // Activation scales belong to runs of 32 and weight scales to groups, so several
                // runs may share one weight scale. With groups of 64, runs 0 and 1 use group 0 and
                // run 2 starts group 1.
                const float s =
                    scaleAt(w.scales, w.scaleType, size_t(r) * size_t(groups) + size_t(b * 32 / w.groupSize));
                acc += s * x.scale[size_t(t) * size_t(runs) + size_t(b)] * float(isum);
            }
            // The bias multiplies the plain sum of a group's inputs, which the quantizer has
            // already stored in x.sum, so this term needs no further pass over the columns.
            for (int g = 0; g < groups; ++g)
                acc += scaleAt(w.biases, w.scaleType, size_t(r) * size_t(groups) + size_t(g)) *
                       x.sum[size_t(t) * size_t(groups) + size_t(g)];
            y[size_t(t) * size_t(w.rows) + size_t(r)] = acc;
        }
    }
}

// Integer product for inputs made by quantizePromptRow: one int8 per column in natural order and
// one activation scale per weight group, with no second-level remainder. The codes are taken as
// 4-bit here too.
void matmulRowsPrompt(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    const int cols = w.cols;
    const int groups = w.groupsPerRow();
    for (int r = rowBegin; r < rowEnd; ++r) {
        const uint32_t *codes = static_cast<const uint32_t *>(w.data) + size_t(r) * size_t(w.wordsPerRow());
        for (int t = 0; t < x.n; ++t) {
            const int8_t *q = x.q.data() + size_t(t) * size_t(cols);
            float acc = 0;
            for (int g = 0; g < groups; ++g) {
                // An int32 has ample room for a group: 128 columns of code 15 times 127 come to
                // 243840.
                int32_t isum = 0;
                for (int c = g * w.groupSize; c < (g + 1) * w.groupSize; ++c)
                    isum += int32_t(affineCode(codes, 4, c)) * int32_t(q[c]);
                const size_t gi = size_t(r) * size_t(groups) + size_t(g);
                const size_t xi = size_t(t) * size_t(groups) + size_t(g);
                acc += scaleAt(w.scales, w.scaleType, gi) * x.scale[xi] * float(isum);
                acc += scaleAt(w.biases, w.scaleType, gi) * x.sum[xi];
            }
            y[size_t(t) * size_t(w.rows) + size_t(r)] = acc;
        }
    }
}

// Quantizes one token symmetrically, group by group, so that the largest magnitude of a group maps
// to 127. If that magnitude is 2.54, the step is 0.02 and an input of 1.0 becomes 50.
void quantizePromptRow(const float *x, int cols, int groupSize, int8_t *q, float *scale, float *sum) {
    for (int g = 0; g < cols / groupSize; ++g) {
        const float *xg = x + g * groupSize;
        float amax = 0;
        for (int k = 0; k < groupSize; ++k)
            amax = std::max(amax, std::fabs(xg[k]));
        const float d = amax / 127.0f;
        // A group of zeros has a step of 0; taking 0 as the inverse too avoids the division and
        // makes its codes, scale and sum all 0.
        const float inv = d > 0 ? 1.0f / d : 0.0f;
        int32_t isum = 0;
        for (int k = 0; k < groupSize; ++k) {
            const float v = std::clamp(std::nearbyint(xg[k] * inv), -127.0f, 127.0f);
            q[g * groupSize + k] = int8_t(v);
            isum += int32_t(v);
        }
        scale[g] = d;
        // The sum is taken over the rounded values, not the original floats, so the bias term sees
        // the same inputs as the scale term.
        sum[g] = d * float(isum);
    }
}

} // namespace scalar

// Lays out the scales and biases of a tile of height rows group by group, with the rows of one
// group side by side. At height 16, group 2 of the tile's row 3 lands at 2 · 16 + 3 = 35. Rows
// past the end of the matrix get zeros, so a tile keeps its full height and the padding adds
// nothing.
void packPromptScales(const Matrix &w, int r0, int height, float *scales, float *biases) {
    const int groups = w.groupsPerRow();
    for (int i = 0; i < height; ++i) {
        const int r = r0 + i;
        for (int g = 0; g < groups; ++g) {
            const size_t gi = size_t(r) * size_t(groups) + size_t(g);
            const size_t at = size_t(g) * size_t(height) + size_t(i);
            scales[at] = r < w.rows ? scaleAt(w.scales, w.scaleType, gi) : 0.0f;
            biases[at] = r < w.rows ? scaleAt(w.biases, w.scaleType, gi) : 0.0f;
        }
    }
}

// Unpacks a tile of 4-bit rows to one code per byte, interleaved so that four neighbouring columns
// of one row are followed by the same four columns of the next row. It expects rows packed back to
// back at cols / 2 bytes each and cols divisible by 4.
void packPromptTile(const Matrix &w, int r0, int height, uint8_t *codes, float *scales, float *biases) {
    const int cols = w.cols;
    const size_t bytesPerRow = size_t(cols) / 2;
    for (int i = 0; i < height; ++i) {
        const int r = r0 + i;
        const uint8_t *row = static_cast<const uint8_t *>(w.data) + size_t(r) * bytesPerRow;
        for (int k = 0; k < cols / 4; ++k) {
            // Block k of the tile's row i starts at (k · height + i) · 4; with height 16, k = 1
            // and i = 2 that is byte 72.
            uint8_t *o = codes + (size_t(k) * size_t(height) + size_t(i)) * 4;
            if (r >= w.rows) {
                std::memset(o, 0, 4);
                continue;
            }
            // Two bytes hold four codes, the low nibble being the earlier column: bytes 0x21 and
            // 0x43 unpack to 1, 2, 3, 4.
            const uint8_t b0 = row[2 * k], b1 = row[2 * k + 1];
            o[0] = b0 & 0x0f;
            o[1] = b0 >> 4;
            o[2] = b1 & 0x0f;
            o[3] = b1 >> 4;
        }
    }
    packPromptScales(w, r0, height, scales, biases);
}

// Gate for both integer formats. The kernels behind it read 4-bit codes and step through whole
// runs of 32 columns and whole groups, so a matrix of another shape has to take the float path.
bool int8Applies(const Matrix &w) {
    return w.kind == MatrixKind::Affine && w.bits == 4 &&
           (w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128) && w.cols % 64 == 0 &&
           w.cols % w.groupSize == 0;
}

namespace scalar {
// Quantizes one token in two levels: q holds the coarse value in steps of d, and rest holds what
// is left in steps of d / kInt8Rest. With d = 0.02, an input of 1.005 gives q = 50 and a remainder
// of 0.005, stored as about a quarter of kInt8Rest.
void quantizeActivationRow(const float *x, int cols, int groupSize, int8_t *q, int8_t *rest, float *scale, float *sum) {
    // Several runs may add to one group's sum (four of them when groupSize is 128), so the sums
    // must start from zero; the output buffers are reused between calls.
    std::fill(sum, sum + cols / groupSize, 0.0f);
    for (int b = 0; b < cols / 32; ++b) {
        const float *xb = x + b * 32;
        float amax = 0;
        for (int k = 0; k < 32; ++k)
            amax = std::max(amax, std::fabs(xb[k]));
        const float d = amax / 127.0f;
        const float inv = d > 0 ? 1.0f / d : 0.0f;
        const float restInv = d > 0 ? float(kInt8Rest) / d : 0.0f;
        int32_t isum = 0;
        for (int k = 0; k < 32; ++k) {
            const float v = std::clamp(std::nearbyint(xb[k] * inv), -127.0f, 127.0f);
            const float left = xb[k] - v * d;
            const float r = std::clamp(std::nearbyint(left * restInv), -127.0f, 127.0f);
            q[int8Position(b * 32 + k)] = int8_t(v);
            rest[int8Position(b * 32 + k)] = int8_t(r);
            isum += kInt8Rest * int32_t(v) + int32_t(r);
        }
        // The stored scale is the fine step, since the kernel rebuilds each value as kInt8Rest · q
        // + rest before scaling.
        const float step = d / float(kInt8Rest);
        scale[b] = step;
        sum[b * 32 / groupSize] += step * float(isum);
    }
}
} // namespace scalar

// Fills out with the two-level format for n tokens. Each token writes its own slices of the
// arrays, which are sized before the tasks start, so the tasks share nothing they modify. wideQ is
// left as it was, and prepare brings it up to date afterwards.
void quantizeActivations(ThreadPool *pool, const float *x, int n, int cols, int groupSize, QuantizedActivations &out,
                         Isa isa) {
    const int runs = cols / 32;
    const int groups = cols / groupSize;
    out.n = n;
    out.cols = cols;
    out.groupSize = groupSize;
    out.prompt = false;
    out.q.resize(size_t(n) * size_t(cols));
    out.rest.resize(size_t(n) * size_t(cols));
    out.scale.resize(size_t(n) * size_t(runs));
    out.sum.resize(size_t(n) * size_t(groups));
    const bool simd = isa != Isa::Scalar && cpuSupportsAvx2();
    auto tokens = [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            const size_t at = size_t(t) * size_t(cols);
            (simd ? avx2::quantizeActivationRow : scalar::quantizeActivationRow)(
                x + at, cols, groupSize, out.q.data() + at, out.rest.data() + at,
                out.scale.data() + size_t(t) * size_t(runs), out.sum.data() + size_t(t) * size_t(groups));
        }
    };
    // A null pool is allowed, and a single token is not worth a task; both run on the calling
    // thread.
    if (pool && n > 1)
        pool->parallelFor(n, 1, tokens);
    else
        tokens(0, n);
}

// Fills out with the one-level format, whose scales are per group rather than per run of 32. The
// prompt flag tells MatmulInput::rows which layout it holds, and rest and wideQ are emptied
// because a recycled object may still carry those of an earlier input.
void quantizePrompt(ThreadPool *pool, const float *x, int n, int cols, int groupSize, QuantizedActivations &out,
                    Isa isa) {
    const int groups = cols / groupSize;
    out.n = n;
    out.cols = cols;
    out.groupSize = groupSize;
    out.prompt = true;
    out.q.resize(size_t(n) * size_t(cols));
    out.rest.clear();
    out.wideQ.clear();
    out.scale.resize(size_t(n) * size_t(groups));
    out.sum.resize(size_t(n) * size_t(groups));
    const bool simd = isa != Isa::Scalar && cpuSupportsAvx2();
    auto tokens = [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            const size_t at = size_t(t) * size_t(groups);
            (simd ? avx2::quantizePromptRow : scalar::quantizePromptRow)(
                x + size_t(t) * size_t(cols), cols, groupSize, out.q.data() + size_t(t) * size_t(cols),
                out.scale.data() + at, out.sum.data() + at);
        }
    };
    if (pool && n > 1)
        pool->parallelFor(n, 1, tokens);
    else
        tokens(0, n);
}

namespace {
// Spare quantized inputs of this thread (a MatmulInput may be alive while a
// product it feeds makes another, as in the feed-forward layer).
thread_local std::vector<std::unique_ptr<QuantizedActivations>> t_spare;
} // namespace

// Keeps the pointer x without copying the floats, so they must outlive this object: rows falls
// back to them when the converted form does not fit. The instruction set is read once, so the
// format chosen here and the kernel chosen later agree even if setActiveIsa is called in between.
MatmulInput::MatmulInput(ThreadPool &pool, const Matrix &w, const float *x, int n)
    : m_isa(activeIsa()), m_x(x), m_n(n) {
    prepare(pool, w);
}

// Converts the input for the first target that can use a converted form and stops there. Targets
// of another shape still work, as rows checks each matrix and otherwise uses the floats.
MatmulInput::MatmulInput(ThreadPool &pool, const MatmulTarget *targets, int count, const float *x, int n)
    : m_isa(activeIsa()), m_x(x), m_n(n) {
    for (int i = 0; i < count && !m_q; ++i)
        prepare(pool, *targets[i].w);
}

// Hands the buffers to the spare list of the thread running the destructor, so a later input on
// that thread can reuse their capacity.
MatmulInput::~MatmulInput() {
    if (m_q)
        t_spare.emplace_back(m_q);
}

// Picks at most one converted form of the input. Bfloat16 comes first, for more than two tokens on
// a processor and matrix that support it, then int8 where int8Applies holds; otherwise m_q stays
// null and rows works from the floats.
void MatmulInput::prepare(ThreadPool &pool, const Matrix &w) {
    const bool halves = m_isa == Isa::Avx512 && m_n > 2 && cpuSupportsAvx512Bf16() && avx512::bf16Applies(w);
    if (m_isa == Isa::Scalar || (!int8Applies(w) && !halves))
        return;
    if (t_spare.empty()) {
        m_q = new QuantizedActivations;
    } else {
        // release passes ownership to m_q before the emptied slot is popped, so an object in use
        // is never in the spare list as well.
        m_q = t_spare.back().release();
        t_spare.pop_back();
    }
    if (halves) {
        m_q->n = m_n;
        m_q->cols = w.cols;
        m_q->groupSize = 0;
        m_q->prompt = false;
        avx512::toBf16(m_x, m_n, w.cols, m_q->bf16);
        return;
    }
    // rows takes a non-empty bf16 as the sign of that format, so leftovers in a recycled object
    // would send int8 input to the wrong kernel.
    m_q->bf16.clear();
    if (m_n > 1) {
        quantizePrompt(&pool, m_x, m_n, w.cols, w.groupSize, *m_q, m_isa);
        return;
    }
    quantizeActivations(&pool, m_x, m_n, w.cols, w.groupSize, *m_q, m_isa);
    // wideQ is derived from the codes just written, so it has to be rebuilt after them, or emptied
    // where the AVX-512 kernels will not run.
    if (m_isa == Isa::Avx512)
        avx512::widen(*m_q);
    else
        m_q->wideQ.clear();
}

// Changes nothing in the object, so pool tasks can share one input as long as their row ranges are
// disjoint. The width and, for int8, the group size are compared again because w need not be the
// matrix the input was prepared for.
void MatmulInput::rows(const Matrix &w, float *y, int rowBegin, int rowEnd) const {
    if (m_q && !m_q->bf16.empty() && w.cols == m_q->cols && avx512::bf16Applies(w))
        avx512::matmulRowsBf16(w, *m_q, y, rowBegin, rowEnd);
    else if (m_q && m_q->bf16.empty() && m_q->prompt && int8Applies(w) && w.cols == m_q->cols && w.groupSize == m_q->groupSize)
        (m_isa == Isa::Avx512 ? avx512::matmulRowsPrompt : avx2::matmulRowsPrompt)(w, *m_q, y, rowBegin, rowEnd);
    else if (m_q && m_q->bf16.empty() && int8Applies(w) && w.cols == m_q->cols && w.groupSize == m_q->groupSize)
        (m_isa == Isa::Avx512 ? avx512::matmulRowsInt8 : avx2::matmulRowsInt8)(w, *m_q, y, rowBegin, rowEnd);
    else
        matmulRows(m_isa, w, m_x, m_n, y, rowBegin, rowEnd);
}

// The check runs once, on first use, and C++ makes that initialization thread-safe. FMA and F16C
// are required along with AVX2, so one answer covers all three.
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

// Includes the AVX2 check, so a thread running at the AVX-512 level may also call the AVX2
// kernels, as dot and matmulRows do.
bool cpuSupportsAvx512Vnni() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool supported = [] {
        __builtin_cpu_init();
        return cpuSupportsAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    }();
    return supported;
#else
    return false;
#endif
}

// Kept apart from the Isa levels: an active Avx512 does not imply bfloat16, so prepare asks for it
// separately.
bool cpuSupportsAvx512Bf16() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool supported = [] {
        __builtin_cpu_init();
        return cpuSupportsAvx512Vnni() && __builtin_cpu_supports("avx512bf16");
    }();
    return supported;
#else
    return false;
#endif
}

namespace {
// -1 means no set has been chosen yet; activeIsa then fills it in.
std::atomic<int> g_isa{-1};

// The widest set this processor runs, at most `isa`.
Isa supported(Isa isa) {
    // The two tests run in descending order so that a request can drop twice, from Avx512 to Avx2
    // and on to Scalar.
    if (isa == Isa::Avx512 && !cpuSupportsAvx512Vnni())
        isa = Isa::Avx2;
    if (isa == Isa::Avx2 && !cpuSupportsAvx2())
        isa = Isa::Scalar;
    return isa;
}

// An unset or unrecognized variable gives the widest supported set, and naming avx2 on a processor
// without it gives Scalar.
Isa initialIsa() {
    const char *env = std::getenv("VEXLO_ENGINE_ISA");
    if (env && std::strcmp(env, "scalar") == 0)
        return Isa::Scalar;
    if (env && std::strcmp(env, "avx2") == 0)
        return supported(Isa::Avx2);
    return supported(Isa::Avx512);
}
} // namespace

// Threads that meet -1 together each work out the value for themselves. Relaxed order is enough
// because no other data is published through this variable.
Isa activeIsa() {
    int v = g_isa.load(std::memory_order_relaxed);
    if (v < 0) {
        v = int(initialIsa());
        g_isa.store(v, std::memory_order_relaxed);
    }
    return Isa(v);
}

// The request is lowered to what the processor can run, so a caller may read activeIsa afterwards
// to learn what it got.
void setActiveIsa(Isa isa) {
    g_isa.store(int(supported(isa)), std::memory_order_relaxed);
}

void matmulRows(Isa isa, const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd) {
    if (isa != Isa::Scalar && cpuSupportsAvx2())
        avx2::matmulRows(w, x, n, y, rowBegin, rowEnd);
    else
        scalar::matmulRows(w, x, n, y, rowBegin, rowEnd);
}

// Converts the input once, before the tasks start, and lets them all read it. With 100 rows and a
// block of 32 there are 4 blocks, and the last covers rows 96 to 99.
void matmul(ThreadPool &pool, const Matrix &w, const float *x, int n, float *y) {
    const MatmulInput input(pool, w, x, n);
    // Rows in multiples of 16 (the tiled kernel's block); fewer, larger
    // blocks when many tokens share each dequantized tile.
    const int block = matmulRowBlock(n);
    const int64_t blocks = (int64_t(w.rows) + block - 1) / block;
    pool.parallelFor(blocks, 1, [&](int64_t b0, int64_t b1) {
        const int r0 = int(b0 * block);
        const int r1 = int(std::min<int64_t>(b1 * block, w.rows));
        input.rows(w, y, r0, r1);
    });
}

// Multiplies one input by several matrices in a single parallel loop, so small matrices share the
// threads instead of each waiting for its own loop. All targets read the same x, and each has its
// own y.
void matmulMany(ThreadPool &pool, const MatmulTarget *targets, int count, const float *x, int n) {
    const MatmulInput input(pool, targets, count, x, n);
    const int block = matmulRowBlock(n);
    // Running totals that number the blocks of all targets in one sequence. Targets of 100 and 40
    // rows with a block of 32 give 0, 4, 6.
    std::vector<int64_t> firstBlock(size_t(count) + 1, 0);
    for (int i = 0; i < count; ++i)
        firstBlock[size_t(i) + 1] = firstBlock[size_t(i)] + (int64_t(targets[i].w->rows) + block - 1) / block;
    pool.parallelFor(firstBlock.back(), 1, [&](int64_t b0, int64_t b1) {
        // A task's range may cross targets, so it is cut against each one. With totals 0, 4, 6,
        // blocks 3 and 4 become rows 96 to 99 of the first target and rows 0 to 31 of the second.
        for (int i = 0; i < count && b0 < b1; ++i) {
            const int64_t lo = std::max(b0, firstBlock[size_t(i)]);
            const int64_t hi = std::min(b1, firstBlock[size_t(i) + 1]);
            if (lo >= hi)
                continue;
            const Matrix &w = *targets[i].w;
            const int r0 = int((lo - firstBlock[size_t(i)]) * block);
            const int r1 = int(std::min<int64_t>((hi - firstBlock[size_t(i)]) * block, w.rows));
            input.rows(w, targets[i].y, r0, r1);
        }
    });
}

// Any level other than Scalar has passed the AVX2 check in supported, so no further test is needed
// here or in axpy.
float dot(const float *a, const float *b, int n) {
    if (activeIsa() != Isa::Scalar)
        return avx2::dot(a, b, n);
    float acc = 0;
    for (int i = 0; i < n; ++i)
        acc += a[i] * b[i];
    return acc;
}

void axpy(float a, const float *x, float *y, int n) {
    if (activeIsa() != Isa::Scalar)
        return avx2::axpy(a, x, y, n);
    for (int i = 0; i < n; ++i)
        y[i] += a * x[i];
}

} // namespace vexlo::engine
