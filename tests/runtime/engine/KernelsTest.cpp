// Every SIMD kernel against the portable scalar loop, as a table over
// (kernel, data type, shape), plus the thread pool and the small ops.

#include "TestSupport.h"

#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/session/Caches.h"
#include "runtime/engine/session/PageArray.h"
#include "runtime/engine/weights/Matrix.h"

#include <QSet>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

using namespace vexlo;
using namespace vexlo::engine;

namespace {

// Checks the numeric kernels by giving random data from fixed seeds to two implementations,
// usually a plain scalar or double-precision one and a vector one, and comparing the outputs
// element by element. Output buffers are often filled with odd values or NaN first, so an element
// a kernel skips fails the comparison. Tests that cover several instruction sets go from the most
// common to the rarest, because a skip ends the test at that point and the checks before it have
// then run. Weights are laid out by rows and inputs and outputs by token, so output r of token t
// sits at t * rows + r.
struct TestMatrix {
    // Points at storage held by the members below, so it is valid only while this object lives. A
    // copy would still point at the original's buffers.
    Matrix view;
    QuantizedData quantized;
    std::vector<float> f32;
    std::vector<uint16_t> f16;
};

// kind: "f32", "f16", "bf16" or "q<bits>"
TestMatrix makeMatrix(const QString &kind, int rows, int cols, int group, uint32_t seed) {
    // The same seed gives the same matrix in each run, so a failure can be reproduced.
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    std::vector<float> w(size_t(rows) * size_t(cols));
    for (auto &x : w)
        x = dist(rng);
    TestMatrix m;
    m.view.rows = rows;
    m.view.cols = cols;
    if (kind.startsWith('q')) {
        // The digits after the q are the bit width: "q4" gives 4.
        const int bits = kind.mid(1).toInt();
        m.quantized = quantizeAffine(w.data(), rows, cols, bits, group);
        // Replaces the whole view, including the row and column counts set above, with one over
        // the quantized data.
        m.view = affineView(m.quantized, rows, cols, bits, group);
    } else if (kind == "f32") {
        m.f32 = w;
        m.view.kind = MatrixKind::F32;
        // Taken from the member and not from w, which is gone when the function returns. Moving
        // the result out keeps the vector's buffer, so the pointer stays good.
        m.view.data = m.f32.data();
    } else {
        // Whatever is neither quantized nor "f32" or "f16" ends up as bf16 here.
        const bool half = kind == "f16";
        m.f16.resize(w.size());
        for (size_t i = 0; i < w.size(); ++i)
            m.f16[i] = half ? floatToF16(w[i]) : floatToBf16(w[i]);
        m.view.kind = half ? MatrixKind::F16 : MatrixKind::BF16;
        m.view.data = m.f16.data();
    }
    return m;
}

// Standard normal inputs, so signs are mixed and sums partly cancel, as the tolerances below
// assume.
std::vector<float> randomVector(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v)
        x = dist(rng);
    return v;
}

// The int8 products' table: every group size × (rows, cols) × token count.
void int8Table(std::initializer_list<std::pair<int, int>> shapes, std::initializer_list<int> tokenCounts) {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("tokens");
    for (int group : {32, 64, 128})
        for (auto [rows, cols] : shapes)
            for (int tokens : tokenCounts) {
                // A row has to hold whole groups. The widths the tests pass, 128 to 1152, are
                // multiples of 128, so each group size applies to them.
                if (cols % group != 0)
                    continue;
                QTest::addRow("g%d %dx%d n%d", group, rows, cols, tokens) << rows << cols << group << tokens;
            }
}

} // namespace

class KernelsTest : public QObject {
    Q_OBJECT

private slots:
    void matmulMatchesScalar_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("group");
        QTest::addColumn<int>("tokens");
        const QStringList kinds = {"q4", "q8", "q2", "q3", "q6", "f32", "f16", "bf16"};
        for (const QString &kind : kinds)
            for (int group : {32, 64, 128})
                for (auto [rows, cols] :
                     {std::pair{1, 128}, std::pair{19, 256}, std::pair{37, 640}, std::pair{64, 1152}})
                    for (int tokens : {1, 2, 3, 7, 70}) {
                        // The group size means nothing to float matrices. Testing them with one
                        // value avoids identical rows.
                        if (!kind.startsWith('q') && group != 32)
                            continue;
                        if (cols % group != 0)
                            continue;
                        QTest::addRow("%s g%d %dx%d n%d", qPrintable(kind), group, rows, cols, tokens)
                            << kind << rows << cols << group << tokens;
                    }
        // Float matrices with a width the vector loop does not divide fall back whole.
        QTest::addRow("f32 odd width") << "f32" << 5 << 37 << 32 << 3;
    }

    // Two steps: the vector kernel has to match the scalar one, and the scalar one has to match a
    // product computed here from dequantized weights. Without the second, both could share the
    // same mistake.
    void matmulMatchesScalar() {
        QFETCH(QString, kind);
        QFETCH(int, rows);
        QFETCH(int, cols);
        QFETCH(int, group);
        QFETCH(int, tokens);
        if (!cpuSupportsAvx2())
            QSKIP("This processor has no AVX2.");
        const TestMatrix m = makeMatrix(kind, rows, cols, group, uint32_t(rows * 31 + cols));
        const std::vector<float> x = randomVector(size_t(tokens) * size_t(cols), 3);
        // Different fill values for the two buffers, so an element that neither kernel writes
        // still differs by 1 and fails.
        std::vector<float> expected(size_t(tokens) * size_t(rows), -1.0f), actual(expected.size(), -2.0f);
        scalar::matmulRows(m.view, x.data(), tokens, expected.data(), 0, rows);
        avx2::matmulRows(m.view, x.data(), tokens, actual.data(), 0, rows);
        // Rounding errors in a long sum grow roughly with the square root of its length, so the
        // allowance grows with the width too: 128 columns allow about 0.0011, 1152 about 0.0034.
        for (size_t i = 0; i < expected.size(); ++i)
            QVERIFY2(std::fabs(expected[i] - actual[i]) <= 1e-4f * (std::sqrt(float(cols)) + std::fabs(expected[i])),
                     qPrintable(QStringLiteral("element %1: %2 vs %3").arg(i).arg(expected[i]).arg(actual[i])));
        // The scalar product equals the dequantized definition.
        std::vector<float> row(static_cast<size_t>(cols));
        // Uses the last row and the first token, whose output is at index rows - 1. The last row
        // would also show a row count that is off by one.
        dequantizeRow(m.view, rows - 1, row.data());
        double ref = 0;
        for (int c = 0; c < cols; ++c)
            ref += double(row[size_t(c)]) * double(x[size_t(c)]);
        QVERIFY(std::fabs(ref - double(expected[size_t(rows - 1)])) <= 1e-3 * (1.0 + std::fabs(ref)));
    }

    // The int8-activation product: the AVX2 kernel against its scalar
    // definition (the same integer sums, so float rounding apart), and that
    // definition against the float32 product: each output within the bound
    // rounding allows (Σ|w|·step/2 over its inputs), and on average within
    // 4e-5 of the outputs' typical size (about 2e-5 here, where the first run
    // holds an outlier that coarsens its step; 4-bit weights with bf16 scales
    // are themselves off by far more).
    void int8MatmulMatchesScalar_data() {
        int8Table({{1, 128}, {19, 256}, {37, 640}, {64, 1152}}, {1, 2, 3, 7, 70});
    }

    // Goes from the float product to the scalar int8 definition and from there to each vector
    // kernel. The kernels are held to the definition much more tightly than the definition is to
    // the float product.
    void int8MatmulMatchesScalar() {
        QFETCH(int, rows);
        QFETCH(int, cols);
        QFETCH(int, group);
        QFETCH(int, tokens);
        const TestMatrix m = makeMatrix("q4", rows, cols, group, uint32_t(rows * 31 + cols));
        // Guards the test itself: the comparisons below mean something only for a matrix the int8
        // form accepts.
        QVERIFY(int8Applies(m.view));
        std::vector<float> x = randomVector(size_t(tokens) * size_t(cols), 3);
        x[0] = 0.0f; // a run with a zero and an outlier
        x[1] = 9.0f;
        QuantizedActivations q;
        quantizeActivations(nullptr, x.data(), tokens, cols, group, q);
        // exact comes from the float kernel, expected from the scalar int8 definition and actual
        // from the kernel under test.
        std::vector<float> exact(size_t(tokens) * size_t(rows)), expected(exact.size(), -1.0f),
            actual(exact.size(), -2.0f);
        scalar::matmulRows(m.view, x.data(), tokens, exact.data(), 0, rows);
        scalar::matmulRowsInt8(m.view, q, expected.data(), 0, rows);
        double square = 0, error = 0;
        std::vector<float> row(static_cast<size_t>(cols));
        for (int r = 0; r < rows; ++r) {
            dequantizeRow(m.view, r, row.data());
            for (int t = 0; t < tokens; ++t) {
                const size_t i = size_t(t) * size_t(rows) + size_t(r);
                double bound = 0;
                // There is one step per run of 32 inputs. With 256 columns, input 40 of token 1
                // uses step 256 / 32 + 40 / 32 = 9. Rounding moves an input by at most half its
                // step, so it can move the output by |w| times that.
                for (int c = 0; c < cols; ++c)
                    bound += std::fabs(row[size_t(c)]) * q.scale[size_t(t * cols / 32 + c / 32)] / 2;
                // The factor 1.001 and the added 1e-4 leave room for float rounding, which the
                // bound itself does not count.
                QVERIFY2(std::fabs(exact[i] - expected[i]) <= bound * 1.001 + 1e-4,
                         qPrintable(QStringLiteral("element %1: %2 vs %3 (bound %4)")
                                        .arg(i)
                                        .arg(exact[i])
                                        .arg(expected[i])
                                        .arg(bound)));
                square += double(exact[i]) * double(exact[i]);
                error += std::fabs(exact[i] - expected[i]);
            }
        }
        // The root mean square of the outputs. Single outputs can be close to zero, so they would
        // make a poor yardstick for the mean error.
        const double typical = std::sqrt(square / double(exact.size()));
        QVERIFY2(
            error / double(exact.size()) <= 4e-5 * typical,
            qPrintable(
                QStringLiteral("mean error %1, typical output %2").arg(error / double(exact.size())).arg(typical)));
        if (!cpuSupportsAvx2())
            QSKIP("This processor has no AVX2.");
        avx2::matmulRowsInt8(m.view, q, actual.data(), 0, rows);
        for (size_t i = 0; i < expected.size(); ++i)
            QVERIFY2(std::fabs(expected[i] - actual[i]) <= 1e-4f * (std::sqrt(float(cols)) + std::fabs(expected[i])),
                     qPrintable(QStringLiteral("element %1: %2 vs %3").arg(i).arg(expected[i]).arg(actual[i])));
        if (!cpuSupportsAvx512Vnni())
            QSKIP("This processor has no AVX-512 VNNI.");
        // The VNNI kernel, also over a range that starts and ends mid-matrix
        // (an odd row count takes its one-row form).
        std::fill(actual.begin(), actual.end(), -3.0f);
        // With 19 rows the calls cover 0 to 1 and 1 to 19. With one row begin is 0, so the first
        // call gets an empty range and must write nothing.
        const int begin = rows > 2 ? 1 : 0;
        avx512::matmulRowsInt8(m.view, q, actual.data(), 0, begin);
        avx512::matmulRowsInt8(m.view, q, actual.data(), begin, rows);
        for (size_t i = 0; i < expected.size(); ++i)
            QVERIFY2(std::fabs(expected[i] - actual[i]) <= 1e-4f * (std::sqrt(float(cols)) + std::fabs(expected[i])),
                     qPrintable(QStringLiteral("VNNI element %1: %2 vs %3").arg(i).arg(expected[i]).arg(actual[i])));
        // One token's wide form (rows in eights, then one by one; scales read
        // sixteen at a time, the last batch partial where groups allow).
        avx512::widen(q);
        // The wide form is built for a single token whose width is a multiple of 128. The widths
        // in this table are, so here the token count decides.
        QCOMPARE(q.wideQ.empty(), tokens != 1 || cols % 128 != 0);
        if (q.wideQ.empty())
            return;
        std::fill(actual.begin(), actual.end(), -4.0f);
        // The same function and ranges as before. What selects the other path is that q now
        // carries the wide form.
        avx512::matmulRowsInt8(m.view, q, actual.data(), 0, begin);
        avx512::matmulRowsInt8(m.view, q, actual.data(), begin, rows);
        for (size_t i = 0; i < expected.size(); ++i)
            QVERIFY2(std::fabs(expected[i] - actual[i]) <= 1e-4f * (std::sqrt(float(cols)) + std::fabs(expected[i])),
                     qPrintable(QStringLiteral("wide element %1: %2 vs %3").arg(i).arg(expected[i]).arg(actual[i])));
    }

    // The prompt form (one int8 per input, steps per weight group): its
    // scalar definition against the float32 product, each output within the
    // rounding's bound (Σ|w|·step/2), and the AVX2 and VNNI kernels against
    // that definition over ranges that start and end inside a packed tile,
    // token counts that leave every tail of the token tiles.
    void int8PromptMatchesScalar_data() { int8Table({{1, 128}, {19, 256}, {53, 640}, {64, 1152}}, {2, 7, 17}); }

    // Same plan as the test above, for the form that keeps a single int8 per input and one step
    // per weight group.
    void int8PromptMatchesScalar() {
        QFETCH(int, rows);
        QFETCH(int, cols);
        QFETCH(int, group);
        QFETCH(int, tokens);
        const TestMatrix m = makeMatrix("q4", rows, cols, group, uint32_t(rows * 31 + cols));
        std::vector<float> x = randomVector(size_t(tokens) * size_t(cols), 3);
        x[0] = 0.0f; // a group with a zero and an outlier, and one all zero
        x[1] = 9.0f;
        // Clears the last group of the last token. The table has at least two tokens, so the zero
        // and the outlier set in token 0 survive even when a group is a whole row.
        std::fill(x.end() - group, x.end(), 0.0f);
        QuantizedActivations q;
        quantizePrompt(nullptr, x.data(), tokens, cols, group, q);
        QVERIFY(q.prompt);
        // The cleared group has the last step. It must be exactly 0, and the outputs that depend
        // on it must still be finite to pass the bounds below.
        QCOMPARE(q.scale.back(), 0.0f);
        std::vector<float> exact(size_t(tokens) * size_t(rows)), expected(exact.size(), -1.0f),
            actual(exact.size(), -2.0f);
        scalar::matmulRows(m.view, x.data(), tokens, exact.data(), 0, rows);
        scalar::matmulRowsPrompt(m.view, q, expected.data(), 0, rows);
        std::vector<float> row(static_cast<size_t>(cols));
        for (int r = 0; r < rows; ++r) {
            dequantizeRow(m.view, r, row.data());
            for (int t = 0; t < tokens; ++t) {
                const size_t i = size_t(t) * size_t(rows) + size_t(r);
                double bound = 0;
                // Steps here follow the weight group, not runs of 32. With 256 columns in groups
                // of 64, input 70 of token 1 uses step 1 * 4 + 1 = 5.
                for (int c = 0; c < cols; ++c)
                    bound += std::fabs(row[size_t(c)]) * q.scale[size_t(t * (cols / group) + c / group)] / 2;
                QVERIFY2(std::fabs(exact[i] - expected[i]) <= bound * 1.001 + 1e-4,
                         qPrintable(QStringLiteral("element %1: %2 vs %3 (bound %4)")
                                        .arg(i)
                                        .arg(exact[i])
                                        .arg(expected[i])
                                        .arg(bound)));
            }
        }
        if (!cpuSupportsAvx2())
            QSKIP("This processor has no AVX2.");
        QuantizedActivations simd;
        quantizePrompt(nullptr, x.data(), tokens, cols, group, simd, Isa::Avx2);
        // Exact equality, not a tolerance: the kernels below all read q, so both ways of rounding
        // must give the same integers, steps and sums.
        QVERIFY(simd.q == q.q);
        QVERIFY(simd.scale == q.scale);
        QVERIFY(simd.sum == q.sum);
        // With 53 rows the calls cover 0 to 3, 3 to 48 and 48 to 53. With one row the outer two
        // ranges are empty and the middle one does the work.
        const int begin = rows > 10 ? 3 : 0;
        const int end = rows > 40 ? rows - 5 : rows;
        // Runs one kernel over the three ranges and compares it with the scalar definition. A
        // failed check inside returns from the lambda, not from the test, so the next kernel is
        // still tried.
        auto check = [&](const char *name, void (*kernel)(const Matrix &, const QuantizedActivations &, float *, int,
                                                          int)) {
            // Clears the results of the kernel before, which would otherwise pass for this one's.
            std::fill(actual.begin(), actual.end(), -2.0f);
            kernel(m.view, q, actual.data(), 0, begin);
            kernel(m.view, q, actual.data(), begin, end);
            kernel(m.view, q, actual.data(), end, rows);
            for (size_t i = 0; i < expected.size(); ++i)
                QVERIFY2(std::fabs(expected[i] - actual[i]) <= 1e-4f * (std::sqrt(float(cols)) + std::fabs(expected[i])),
                         qPrintable(QStringLiteral("%1 element %2: %3 vs %4")
                                        .arg(QLatin1String(name))
                                        .arg(i)
                                        .arg(expected[i])
                                        .arg(actual[i])));
        };
        check("AVX2", avx2::matmulRowsPrompt);
        if (!cpuSupportsAvx512Vnni())
            QSKIP("This processor has no AVX-512 VNNI.");
        check("VNNI", avx512::matmulRowsPrompt);
    }

    // 16-bit matrices with bfloat16 inputs (AVX-512 BF16): the product of the
    // weights and inputs each rounded to bfloat16 (to nearest even), summed
    // in float32; widths that leave a partial block of 32, ranges that start
    // and end inside a packed tile, every tail of the token tiles.
    void bf16MatmulMatchesRounded_data() {
        // Widths of 70, 729 and 1150 leave 6, 25 and 30 columns after the last full block of 32;
        // 64 and 640 leave none.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("tokens");
        for (const char *kind : {"f16", "bf16"})
            for (auto [rows, cols] :
                 {std::pair{1, 64}, std::pair{19, 70}, std::pair{7, 729}, std::pair{53, 640}, std::pair{40, 1150}})
                for (int tokens : {3, 17, 30})
                    QTest::addRow("%s %dx%d n%d", kind, rows, cols, tokens) << kind << rows << cols << tokens;
    }

    // There is no scalar kernel for this form, so the expected value is worked out here in double
    // precision from the rounded factors.
    void bf16MatmulMatchesRounded() {
        QFETCH(QString, kind);
        QFETCH(int, rows);
        QFETCH(int, cols);
        QFETCH(int, tokens);
        if (!cpuSupportsAvx512Bf16())
            QSKIP("This processor has no AVX-512 BF16.");
        // The group size of 32 is passed because the helper asks for one; 16-bit matrices do not
        // use it.
        const TestMatrix m = makeMatrix(kind, rows, cols, 32, uint32_t(rows * 7 + cols));
        QVERIFY(avx512::bf16Applies(m.view));
        const std::vector<float> x = randomVector(size_t(tokens) * size_t(cols), 5);
        QuantizedActivations q;
        // The conversion below receives just the bf16 buffer, so the token count and width have to
        // be set by hand before a kernel reads them.
        q.n = tokens;
        q.cols = cols;
        avx512::toBf16(x.data(), tokens, cols, q.bf16);
        std::vector<float> actual(size_t(tokens) * size_t(rows), -2.0f);
        // As in the prompt test, three ranges that meet at rows 3 and rows - 5 for the taller
        // matrices, so a kernel has to start and stop away from the matrix's edges.
        const int begin = rows > 10 ? 3 : 0;
        const int end = rows > 40 ? rows - 5 : rows;
        avx512::matmulRowsBf16(m.view, q, actual.data(), 0, begin);
        avx512::matmulRowsBf16(m.view, q, actual.data(), begin, end);
        avx512::matmulRowsBf16(m.view, q, actual.data(), end, rows);
        // Goes to bf16 and back. For an f16 matrix the weight has then been rounded twice, first
        // to f16 when the matrix was made and again here.
        auto rounded = [](float v) { return double(bf16ToFloat(floatToBf16(v))); };
        std::vector<float> row(static_cast<size_t>(cols));
        for (int r = 0; r < rows; ++r) {
            dequantizeRow(m.view, r, row.data());
            for (int t = 0; t < tokens; ++t) {
                // size adds up the magnitudes of the terms. Terms of opposite sign can cancel and
                // leave want near zero, while the rounding error still follows the terms, so the
                // tolerance is taken from size.
                double want = 0, size = 0;
                for (int c = 0; c < cols; ++c) {
                    const double p = rounded(row[size_t(c)]) * rounded(x[size_t(t) * size_t(cols) + size_t(c)]);
                    want += p;
                    size += std::fabs(p);
                }
                const float got = actual[size_t(t) * size_t(rows) + size_t(r)];
                QVERIFY2(std::fabs(got - want) <= 1e-5 * size + 1e-6,
                         qPrintable(QStringLiteral("row %1 token %2: %3 vs %4").arg(r).arg(t).arg(got).arg(want)));
            }
        }
    }

    void int8RoundingKeepsEveryInput() {
        // Each input comes back within half a step of its run, at its place in
        // the kernels' order; an all-zero run has step 0; ties round to even.
        std::vector<float> x = randomVector(2 * 128, 4);
        // Inputs 32 to 63 of token 0 form its second run, whose step is checked as scale[1].
        std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
        x[128] = 127.0f; // step 1/254: 2.5 and 3.5 are ties
        x[129] = 2.5f;
        x[130] = -3.5f;
        QuantizedActivations q;
        quantizeActivations(nullptr, x.data(), 2, 128, 64, q);
        QCOMPARE(q.scale[1], 0.0f);
        for (int t = 0; t < 2; ++t)
            for (int c = 0; c < 128; ++c) {
                // 128 inputs make four runs of 32 per token, so input 40 of token 1 uses step 4 +
                // 1 = 5.
                const float step = q.scale[size_t(t * 4 + c / 32)];
                // The inputs of a token are stored in the kernels' order, so the place has to be
                // looked up for each of them.
                const size_t at = size_t(t * 128 + int8Position(c));
                // An input is held in two int8 numbers, a coarse part counted in units of
                // kInt8Rest steps and the rest in single steps.
                const float back = step * float(kInt8Rest * q.q[at] + q.rest[at]);
                // Half a step is what rounding to nearest may lose, and the second term covers
                // float rounding. In the zero run both terms are 0, so those inputs have to come
                // back as exactly 0.
                QVERIFY(std::fabs(back - x[size_t(t * 128 + c)]) <= 0.5f * step + 1e-6f * std::fabs(back));
            }
        if (cpuSupportsAvx2()) {
            // The AVX2 rounding gives the same numbers.
            QuantizedActivations simd;
            quantizeActivations(nullptr, x.data(), 2, 128, 64, simd, Isa::Avx2);
            QVERIFY(simd.q == q.q);
            QVERIFY(simd.rest == q.rest);
            QVERIFY(simd.scale == q.scale);
            QVERIFY(simd.sum == q.sum);
        }
        // Two inputs sent to the same place would overwrite each other. A set drops duplicates, so
        // 128 different places prove that none collide.
        QSet<int> places;
        for (int c = 0; c < 128; ++c)
            places.insert(int8Position(c));
        QCOMPARE(places.size(), 128);
    }

    // 301 rows do not divide evenly among four threads, so the split has to deal with an uneven
    // end.
    void threadedMatmulCoversEveryRow() {
        ThreadPool pool(4);
        const TestMatrix m = makeMatrix("q4", 301, 256, 64, 5);
        // One token and five take different int8 forms when a vector kernel set is active, so both
        // branches below get used.
        for (int tokens : {1, 5}) {
            const std::vector<float> x = randomVector(size_t(tokens) * 256, 9);
            // NaN fails every comparison, so a row that no thread computed cannot pass.
            std::vector<float> expected(size_t(tokens) * 301), actual(expected.size(), NAN);
            // What the active kernels compute on one thread.
            if (activeIsa() != Isa::Scalar && int8Applies(m.view) && tokens > 1) {
                QuantizedActivations q;
                quantizePrompt(nullptr, x.data(), tokens, 256, 64, q);
                scalar::matmulRowsPrompt(m.view, q, expected.data(), 0, 301);
            } else if (activeIsa() != Isa::Scalar && int8Applies(m.view)) {
                QuantizedActivations q;
                quantizeActivations(nullptr, x.data(), tokens, 256, 64, q);
                scalar::matmulRowsInt8(m.view, q, expected.data(), 0, 301);
            } else {
                scalar::matmulRows(m.view, x.data(), tokens, expected.data(), 0, 301);
            }
            // The pooled product picks its own form for the matrix and token count, and the
            // branches above have to mirror that choice. If they differed, the int8 rounding could
            // exceed the tolerance.
            matmul(pool, m.view, x.data(), tokens, actual.data());
            for (size_t i = 0; i < expected.size(); ++i)
                QVERIFY(std::fabs(expected[i] - actual[i]) <= 1e-3f * (1.0f + std::fabs(expected[i])));
        }
    }

    // Lengths below, at and just above 8 and 16, so that full vectors, tails and a tail with no
    // full vector before it all occur.
    void dotAndAxpy_data() {
        QTest::addColumn<int>("n");
        for (int n : {1, 7, 8, 15, 16, 17, 64, 255})
            QTest::addRow("%d", n) << n;
    }

    void dotAndAxpy() {
        QFETCH(int, n);
        if (!cpuSupportsAvx2())
            QSKIP("This processor has no AVX2.");
        const auto a = randomVector(size_t(n), 1), b = randomVector(size_t(n), 2);
        double ref = 0;
        for (int i = 0; i < n; ++i)
            ref += double(a[size_t(i)]) * double(b[size_t(i)]);
        QVERIFY(std::fabs(avx2::dot(a.data(), b.data(), n) - ref) < 1e-4 * (1 + std::fabs(ref)));
        // Works on a copy because axpy adds into its target, and the original values are needed
        // for the check.
        std::vector<float> y = b;
        avx2::axpy(0.5f, a.data(), y.data(), n);
        for (int i = 0; i < n; ++i)
            QVERIFY(std::fabs(y[size_t(i)] - (b[size_t(i)] + 0.5f * a[size_t(i)])) < 1e-5f);
    }

    // The first table value spreads the gate over moderate inputs, the second far enough that the
    // functions are nearly flat.
    void gatedActivationsMatchScalar_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("n");
        QTest::addColumn<float>("spread");
        for (const char *kind : {"silu", "gelu_tanh", "gelu_tanh in place", "softmax"})
            for (int n : {1, 7, 8, 13, 64, 1000})
                for (float spread : {1.0f, 30.0f})
                    QTest::addRow("%s n%d x%g", kind, n, double(spread)) << QString(kind) << n << spread;
        // Far beyond where e^x overflows or underflows in float.
        QTest::addRow("silu extremes") << "silu" << 16 << 300.0f;
        QTest::addRow("gelu_tanh extremes") << "gelu_tanh" << 16 << 300.0f;
        // A length of 21 is two vectors of eight and a tail of five, so the extremes reach the
        // tail as well.
        QTest::addRow("softmax extremes") << "softmax" << 21 << 300.0f;
    }

    void gatedActivationsMatchScalar() {
        QFETCH(QString, kind);
        QFETCH(int, n);
        QFETCH(float, spread);
        if (!cpuSupportsAvx2())
            QSKIP("This processor has no AVX2.");
        std::vector<float> gate = randomVector(size_t(n), 11), up = randomVector(size_t(n), 12);
        // The gate is scaled but up is not, since the tolerance below is measured against up.
        for (auto &g : gate)
            g *= spread;
        std::vector<float> expected(static_cast<size_t>(n)), actual(static_cast<size_t>(n), NAN);
        if (kind == "silu") {
            scalar::siluMul(gate.data(), up.data(), expected.data(), n);
            avx2::siluMul(gate.data(), up.data(), actual.data(), n);
        } else if (kind != "gelu_tanh") {
            // The in-place forms; up = 1 keeps the bound below.
            std::fill(up.begin(), up.end(), 1.0f);
            // These functions overwrite their argument, so both buffers start as the gate and each
            // kernel gets its own copy.
            expected = actual = gate;
            if (kind == "softmax") {
                scalar::softmax(expected.data(), n);
                avx2::softmax(actual.data(), n);
            } else {
                scalar::geluTanh(expected.data(), n);
                avx2::geluTanh(actual.data(), n);
            }
        } else {
            scalar::geluTanhMul(gate.data(), up.data(), expected.data(), n);
            avx2::geluTanhMul(gate.data(), up.data(), actual.data(), n);
        }
        // Infinity or NaN is ruled out first. The first tolerance term matters where the expected
        // value is almost zero and a relative limit would leave no room.
        for (size_t i = 0; i < expected.size(); ++i)
            QVERIFY2(std::isfinite(actual[i]) && std::fabs(expected[i] - actual[i]) <=
                                                     1e-6f * std::fabs(up[i]) + 1e-5f * std::fabs(expected[i]),
                     qPrintable(QStringLiteral("gate %1: %2 vs %3").arg(gate[i]).arg(expected[i]).arg(actual[i])));
    }

    void threadPoolRunsEachItemOnce() {
        // Many more jobs than the pool has slots; now and then the workers fall
        // asleep between jobs, or the caller while a slow chunk runs.
        for (int threads : {1, 2, 5}) {
            // The pool is rebuilt for each thread count, so starting and stopping the workers is
            // exercised too.
            ThreadPool pool(threads);
            for (int round = 0; round < 200; ++round) {
                // Spreads the job size between 1 and 300: round 0 has 1 item, round 1 has 38 and
                // round 9 has 1 + 333 % 300 = 34.
                const int count = 1 + (round * 37) % 300;
                // Rounds 49, 99, 149 and 199 pause before the job is handed out.
                if (round % 50 == 49)
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                // Rounds 7, 47, 87, 127 and 167 delay the chunk that holds item 0 while the others
                // go on.
                const bool slow = round % 40 == 7;
                std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
                // The lambda refers to locals of this round, so the call may return only when the
                // last chunk is finished. The second argument cycles through 1, 2 and 3.
                pool.parallelFor(count, 1 + round % 3, [&](int64_t b, int64_t e) {
                    if (slow && b == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                    for (int64_t i = b; i < e; ++i)
                        hits[size_t(i)].fetch_add(1);
                });
                // A 0 would be an item left out, a 2 one given to two chunks.
                for (auto &h : hits)
                    QCOMPARE(h.load(), 1);
            }
        }
    }

    void normsAndRope() {
        // RMSNorm of a constant row is the weight (offset 0) or 1 + weight (offset 1).
        std::vector<float> x(8, 3.0f), w(8, 0.5f), out(8);
        // A row of 3s has a root mean square of 3, so it normalizes to 1s and the output is the
        // weight, 0.5. With an offset of 1 it becomes 1.5.
        rmsNorm(x.data(), w.data(), out.data(), 1, 8, 0.0f, 0.0f);
        QVERIFY(std::fabs(out[3] - 0.5f) < 1e-6f);
        rmsNorm(x.data(), w.data(), out.data(), 1, 8, 0.0f, 1.0f);
        QVERIFY(std::fabs(out[3] - 1.5f) < 1e-6f);
        // Rotary: pairs (i, i + d/2) rotate by position × frequency; position 0 changes nothing.
        std::vector<float> v = {1, 0, 0, 0, 0, 1, 0, 0};
        const auto freq = ropeFrequencies(8, 10000.0);
        QCOMPARE(freq[0], 1.0f);
        // Rotation happens in place, so the unrotated vector is kept for comparison and for the
        // second call.
        std::vector<float> same = v;
        applyRope(same.data(), 1, 8, 8, freq.data(), 0.0);
        QCOMPARE(same, v);
        applyRope(v.data(), 1, 8, 8, freq.data(), 2.0);
        // With width 8 the pairs are lanes 0 and 4, 1 and 5, and so on. Lane 0 starts at 1 and its
        // frequency is 1, so position 2 turns the pair (1, 0) into (cos 2, sin 2).
        QVERIFY(std::fabs(v[0] - std::cos(2.0f)) < 1e-6f);
        QVERIFY(std::fabs(v[4] - std::sin(2.0f)) < 1e-6f);
        // Lanes 1 and 5 start as (0, 1), so lane 1 becomes minus the sine. This fixes the
        // direction of the rotation.
        QVERIFY(std::fabs(v[1] + std::sin(2.0f * freq[1])) < 1e-6f);
    }

    // Equal scores make softmax uniform, so each output is a plain mean that can be worked out by
    // hand and shows which positions a query could see.
    void attentionWindowAndCausality() {
        ThreadPool pool(2);
        // One head of width 2; values are one-hot positions, keys zero, so each
        // query averages the values it may see.
        const int positions = 6;
        std::vector<float> keys(size_t(positions) * 2, 0.0f), values(size_t(positions) * 2, 0.0f);
        // Fills the first of the two lanes with the position number; the second stays zero.
        for (int p = 0; p < positions; ++p)
            values[size_t(p) * 2] = float(p);
        KvView kv{keys.data(), values.data(), positions, false};
        std::vector<float> q(size_t(positions) * 2, 1.0f), out(q.size());
        // A window of 0 means no window, so query t sees positions 0 to t.
        attention(pool, q.data(), positions, 1, 1, 2, kv, 0, 0, 1.0f, out.data());
        for (int t = 0; t < positions; ++t)
            QVERIFY(std::fabs(out[size_t(t) * 2] - float(t) / 2.0f) < 1e-5f); // mean of 0..t
        attention(pool, q.data(), positions, 1, 1, 2, kv, 0, 2, 1.0f, out.data());
        // Query 5 gives (4 + 5) / 2 = 4.5; with no window it would be 2.5. Query 0 has just itself
        // to look at and stays 0.
        QVERIFY(std::fabs(out[5 * 2] - 4.5f) < 1e-5f); // window of 2: positions 4 and 5
        QVERIFY(std::fabs(out[0] - 0.0f) < 1e-5f);
    }

    // The AVX-512 form of one token's attention against the plain definition:
    // head widths of every chunking, key counts around the blocks of sixteen,
    // several heads per key head, a ring that wraps, and soft-capping.
    void wideAttentionMatchesTheDefinition() {
        if (!cpuSupportsAvx512Vnni())
            QSKIP("no AVX-512 here");
        struct Case {
            int headDim, heads, kvHeads, first, count, capacity;
            bool ring;
            float softcap;
        };
        // The row of width 48 starts at slot 30 of a ring of 40 and reads 33 keys, so its last one
        // is slot (30 + 32) % 40 = 22. The row with 600 keys tests long runs.
        const Case cases[] = {{16, 1, 1, 0, 1, 64, false, 0},   {32, 2, 1, 0, 15, 64, false, 0},
                              {64, 4, 2, 0, 16, 64, false, 0},  {128, 3, 1, 5, 17, 64, false, 0},
                              {256, 2, 2, 0, 40, 64, false, 50}, {48, 5, 5, 30, 33, 40, true, 0},
                              {128, 8, 2, 0, 600, 600, false, 0}};
        uint32_t seed = 11;
        for (const Case &c : cases) {
            // One position's row holds its key heads side by side, so stepping to the next
            // position of one head skips over the others.
            const size_t rowStride = size_t(c.kvHeads) * size_t(c.headDim);
            const std::vector<float> keys = randomVector(size_t(c.capacity) * rowStride, ++seed);
            const std::vector<float> values = randomVector(keys.size(), ++seed);
            // The number of query heads that share one key head, and so one pass over its keys and
            // values.
            const int group = c.heads / c.kvHeads;
            const std::vector<float> q = randomVector(size_t(group) * size_t(c.headDim), ++seed);
            // Takes the last key head, so where there are several the kernel has to start partway
            // into a row and still step by whole rows.
            const int kvh = c.kvHeads - 1;
            const float scale = 1.0f / std::sqrt(float(c.headDim));
            std::vector<float> wide(q.size()), scratch;
            avx512::attendHeads(q.data(), group, c.headDim, keys.data() + size_t(kvh) * size_t(c.headDim),
                                values.data() + size_t(kvh) * size_t(c.headDim), rowStride, c.first, c.count,
                                c.capacity, c.ring, scale, c.softcap, wide.data(), scratch);
            for (int g = 0; g < group; ++g) {
                std::vector<double> w(size_t(c.count));
                double top = -1e300, total = 0;
                for (int i = 0; i < c.count; ++i) {
                    // In a ring the slot wraps at the capacity; otherwise the keys lie one after
                    // another from first.
                    const size_t slot = size_t(c.ring ? (c.first + i) % c.capacity : c.first + i);
                    double d = 0;
                    for (int k = 0; k < c.headDim; ++k)
                        d += double(q[size_t(g) * size_t(c.headDim) + size_t(k)]) *
                             double(keys[slot * rowStride + size_t(kvh) * size_t(c.headDim) + size_t(k)]);
                    d *= scale;
                    // A soft cap of 0 means none. A cap of 50 squeezes the score smoothly into the
                    // range from -50 to 50.
                    if (c.softcap > 0)
                        d = std::tanh(d / c.softcap) * c.softcap;
                    w[size_t(i)] = d;
                    top = std::max(top, d);
                }
                // Subtracting the largest score makes the biggest exponential 1, so none
                // overflows. The same expression stores the weight and adds it to the total that
                // divides it below.
                for (auto &v : w)
                    total += (v = std::exp(v - top));
                for (int k = 0; k < c.headDim; ++k) {
                    double expected = 0;
                    for (int i = 0; i < c.count; ++i) {
                        const size_t slot = size_t(c.ring ? (c.first + i) % c.capacity : c.first + i);
                        expected += w[size_t(i)] / total *
                                    double(values[slot * rowStride + size_t(kvh) * size_t(c.headDim) + size_t(k)]);
                    }
                    const float got = wide[size_t(g) * size_t(c.headDim) + size_t(k)];
                    QVERIFY2(std::fabs(got - expected) < 1e-4,
                             qPrintable(QStringLiteral("head width %1, %2 keys, head %3, lane %4: %5 vs %6")
                                            .arg(c.headDim)
                                            .arg(c.count)
                                            .arg(g)
                                            .arg(k)
                                            .arg(got)
                                            .arg(expected)));
                }
            }
        }
    }

    // A prompt's attention (run by key head and run of tokens over copied
    // rows) gives what its tokens get one at a time: causality, a sliding
    // window over a ring, several heads per key head, runs cut mid-prompt.
    void promptAttentionMatchesTokenByToken() {
        struct Case {
            int n, heads, kvHeads, headDim, window, capacity;
            int64_t firstPosition;
        };
        // The second case has a window of 9 over a ring of 30 slots and takes positions 25 to 44,
        // so it wraps during the prompt. Its first token looks back to position 17, which is still
        // among the last 30 positions, 15 to 44.
        const Case cases[] = {{37, 4, 2, 16, 0, 64, 0}, {20, 2, 2, 64, 9, 30, 25}, {9, 8, 1, 32, 0, 40, 20}};
        ThreadPool pool(3);
        uint32_t seed = 5;
        for (const Case &c : cases) {
            const size_t row = size_t(c.kvHeads) * size_t(c.headDim);
            const std::vector<float> keys = randomVector(size_t(c.capacity) * row, ++seed);
            const std::vector<float> values = randomVector(keys.size(), ++seed);
            // A window and a ring go together in these cases; without a window the slot is the
            // position itself.
            const bool ring = c.window > 0;
            // Positions before the prompt are already in the cache; a ring
            // holds the last `capacity` positions, which covers window + prompt.
            KvView kv{keys.data(), values.data(), c.capacity, ring};
            const std::vector<float> q = randomVector(size_t(c.n) * size_t(c.heads) * size_t(c.headDim), ++seed);
            std::vector<float> prompt(q.size()), single(q.size());
            // One call for the whole prompt. The loop below asks for the same tokens singly, each
            // with its own position, over the same cache.
            attention(pool, q.data(), c.n, c.heads, c.kvHeads, c.headDim, kv, c.firstPosition, c.window, 0.3f,
                      prompt.data());
            // The queries of one token lie together, head after head, so this is the distance from
            // one token to the next.
            const size_t stride = size_t(c.heads) * size_t(c.headDim);
            for (int t = 0; t < c.n; ++t)
                attention(pool, q.data() + size_t(t) * stride, 1, c.heads, c.kvHeads, c.headDim, kv,
                          c.firstPosition + t, c.window, 0.3f, single.data() + size_t(t) * stride);
            for (size_t i = 0; i < q.size(); ++i)
                QVERIFY2(std::fabs(prompt[i] - single[i]) < 1e-5f,
                         qPrintable(QStringLiteral("%1 tokens, value %2: %3 vs %4").arg(c.n).arg(i).arg(prompt[i]).arg(single[i])));
        }
    }

    // A decoding step with fewer key heads than threads splits each key
    // head's positions into parts and merges them: the same as one pass over
    // all positions, with a window over a ring and soft-capping too.
    void splitDecodeAttentionMatchesWhole() {
        if (activeIsa() != Isa::Avx512)
            QSKIP("the split is the AVX-512 path's");
        struct Case {
            int heads, kvHeads, headDim, window, capacity;
            int64_t position;
            float softcap;
        };
        // The key heads number 1, 2 and 3, fewer than the eight threads of the larger pool. The
        // cases read 512, 700 and 131 positions.
        const Case cases[] = {{4, 1, 256, 512, 1024, 900, 50.0f}, {16, 2, 128, 0, 700, 699, 0.0f},
                              {6, 3, 64, 0, 300, 130, 0.0f}};
        // With one thread there is nothing to split, so the first pool gives the whole pass that
        // the second is compared with.
        ThreadPool one(1), many(8);
        uint32_t seed = 60;
        for (const Case &c : cases) {
            const size_t row = size_t(c.kvHeads) * size_t(c.headDim);
            const std::vector<float> keys = randomVector(size_t(c.capacity) * row, ++seed);
            const std::vector<float> values = randomVector(keys.size(), ++seed);
            // The view becomes a ring exactly when the case has a window.
            const KvView kv{keys.data(), values.data(), c.capacity, c.window > 0};
            std::vector<float> q = randomVector(size_t(c.heads) * size_t(c.headDim), ++seed);
            for (float &v : q)
                v *= 4.0f; // peaked scores, so a part's largest one matters
            std::vector<float> whole(q.size()), split(q.size());
            attention(one, q.data(), 1, c.heads, c.kvHeads, c.headDim, kv, c.position, c.window, 0.3f, whole.data(),
                      c.softcap);
            // Parts are normalized against their own largest score, so merging has to bring them
            // to a common scale. A part counted at the wrong weight would show here.
            attention(many, q.data(), 1, c.heads, c.kvHeads, c.headDim, kv, c.position, c.window, 0.3f, split.data(),
                      c.softcap);
            for (size_t i = 0; i < q.size(); ++i)
                QVERIFY2(std::fabs(whole[i] - split[i]) < 1e-5f,
                         qPrintable(QStringLiteral("%1 key heads, value %2: %3 vs %4")
                                        .arg(c.kvHeads).arg(i).arg(split[i]).arg(whole[i])));
        }
    }

    // Where the AVX-512 attention runs the cache keeps float16 rows: they
    // read back rounded (and held in range, never infinite), and prompt and
    // decoding attention over them equal attention over float rows holding
    // the same rounded values.
    void halfCacheAttention() {
        if (activeIsa() != Isa::Avx512)
            QSKIP("the float16 cache is the AVX-512 path's");
        const int kvHeads = 2, heads = 4, headDim = 64, n = 21;
        const size_t row = size_t(kvHeads) * size_t(headDim);
        LayerKv cache(kvHeads, headDim, 0, 0);
        // Makes sure the cache really stores float16; the comparisons below would otherwise be
        // about float rows.
        QVERIFY(cache.half());
        cache.reserve(n);
        std::vector<float> keys = randomVector(size_t(n) * row, 41), values = randomVector(keys.size(), 42);
        // Both values are beyond 65504, the largest finite float16, and have to be held at the
        // limit with their sign kept.
        keys[3] = 1e6f;
        values[5] = -1e6f;
        for (int p = 0; p < n; ++p)
            cache.store(p, keys.data() + size_t(p) * row, values.data() + size_t(p) * row);
        const KvView half = cache.view();
        // Reads the stored rows back as floats. These are the reference for the second half of the
        // test, so that storage rounding is the same on both sides.
        std::vector<float> roundedKeys(keys.size()), roundedValues(keys.size());
        avx512::fromHalf(half.halfKeys, roundedKeys.data(), int(keys.size()));
        avx512::fromHalf(half.halfValues, roundedValues.data(), int(keys.size()));
        QCOMPARE(roundedKeys[3], 65504.0f);
        QCOMPARE(roundedValues[5], -65504.0f);
        for (size_t i = 0; i < keys.size(); ++i)
            if (i != 3 && i != 5)
                QVERIFY(std::fabs(roundedKeys[i] - keys[i]) <= std::fabs(keys[i]) * 4.9e-4f + 6e-8f &&
                        std::fabs(roundedValues[i] - values[i]) <= std::fabs(values[i]) * 4.9e-4f + 6e-8f);
        roundedKeys[3] = roundedValues[5] = 0.0f; // keep the scores in a range the comparison can judge
        keys[3] = values[5] = 0.0f;
        // Stores the positions again so that the cache holds the two zeros as well. Zero is exact
        // in float16, so cache and float rows still agree.
        for (int p = 0; p < n; ++p)
            cache.store(p, keys.data() + size_t(p) * row, values.data() + size_t(p) * row);
        // Float rows over the rounded values, so any difference in the outputs comes from the
        // attention code and not from rounding the cache.
        const KvView floats{roundedKeys.data(), roundedValues.data(), 0, false};
        ThreadPool pool(3);
        const std::vector<float> q = randomVector(size_t(n) * size_t(heads) * size_t(headDim), 43);
        // First the whole prompt of 21 tokens, then just the last one at position 20, because
        // prompts and single tokens take different paths.
        for (int tokens : {n, 1}) {
            const int64_t first = n - tokens;
            // The queries of the skipped tokens are passed over: for the single token this is 20 *
            // 4 * 64 = 5120 values.
            const size_t from = size_t(first) * size_t(heads) * size_t(headDim);
            std::vector<float> a(size_t(tokens) * size_t(heads) * size_t(headDim)), b(a.size());
            attention(pool, q.data() + from, tokens, heads, kvHeads, headDim, cache.view(), first, 0, 0.125f,
                      a.data());
            attention(pool, q.data() + from, tokens, heads, kvHeads, headDim, floats, first, 0, 0.125f, b.data());
            for (size_t i = 0; i < a.size(); ++i)
                QVERIFY2(std::fabs(a[i] - b[i]) < 1e-5f,
                         qPrintable(QStringLiteral("%1 tokens, value %2: %3 vs %4").arg(tokens).arg(i).arg(a[i]).arg(b[i])));
        }
    }

    // Splits four inputs over two calls, so the second has to take the two inputs before it from
    // the state.
    void causalConvolution() {
        // Kernel [1, 2, 3] over one channel: y_t = x_{t−2} + 2 x_{t−1} + 3 x_t.
        const float weight[3] = {1, 2, 3};
        // Three taps look back two steps. Zeros stand for the silence before the first input,
        // which is why the first output is 3 * 1 = 3.
        std::vector<float> state(2, 0.0f);
        const float x[4] = {1, 2, 3, 4};
        float out[4];
        causalConv1d(x, 2, 1, weight, 3, state.data(), out);
        causalConv1d(x + 2, 2, 1, weight, 3, state.data(), out + 2);
        QCOMPARE(out[0], 3.0f);
        QCOMPARE(out[1], 8.0f);
        // Uses the inputs 1 and 2 of the first call, so it would be 9 if the history were lost.
        QCOMPARE(out[2], 1.0f + 4.0f + 9.0f);
        QCOMPARE(out[3], 2.0f + 6.0f + 12.0f);
    }

    void causalConvolutionByChannelRanges() {
        // Channel ranges taken apart give what the whole convolution gives,
        // history included, for chunks shorter and longer than the history.
        const int channels = 37, taps = 4;
        const std::vector<float> weight = randomVector(size_t(channels) * taps, 5);
        const std::vector<float> x = randomVector(size_t(9) * channels, 6);
        // Four taps need three steps of history for each channel. The ranged calls share a second
        // state that starts equal to the first.
        std::vector<float> wholeState(size_t(taps - 1) * channels, 0.0f), rangeState = wholeState;
        std::vector<float> whole(x.size()), ranged(x.size());
        int t = 0;
        // The history is three steps, so chunks of 1 and 2 must shift it and keep part of it,
        // while a chunk of 6 replaces it. Together they cover the nine steps.
        for (int n : {1, 2, 6}) {
            const size_t at = size_t(t) * channels;
            causalConv1d(x.data() + at, n, channels, weight.data(), taps, wholeState.data(), whole.data() + at);
            // The ranges have 16, 14 and 7 channels and meet without a gap. Each call may advance
            // the history of its own channels alone, since the others have yet to read theirs.
            for (auto [c0, c1] : {std::pair{0, 16}, std::pair{16, 30}, std::pair{30, 37}})
                causalConv1dChannels(x.data() + at, n, channels, c0, c1, weight.data(), taps, rangeState.data(),
                                     ranged.data() + at);
            t += n;
        }
        // Compared exactly: a channel's arithmetic must not depend on which range it is computed
        // in.
        QCOMPARE(ranged, whole);
        QCOMPARE(rangeState, wholeState);
        // Channel 0 at step 8 by the definition (inputs 5..8).
        float expect = 0;
        // Weights lie channel by channel and inputs step by step, so channel 0 has its taps at 0
        // to 3 while its inputs are a whole row of channels apart.
        for (int k = 0; k < taps; ++k)
            expect += weight[size_t(k)] * x[size_t(5 + k) * channels];
        QVERIFY(std::fabs(whole[size_t(8) * channels] - expect) < 1e-5f);
    }

    // Writes, grows, shrinks and moves one array, checking after each step that old elements are
    // kept and new ones are zero.
    void pageArrayGrowsLikeAVector() {
        PageArray<float> a;
        QVERIFY(a.empty());
        a.resize(1000);
        for (size_t i = 0; i < a.size(); ++i)
            QCOMPARE(a[i], 0.0f);
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = float(i);
        // Past a huge page, and moved to a larger mapping: contents kept, the rest zero.
        a.resize(size_t(3) << 20);
        // The array now has 3 * 2^20 floats, or 12 MiB. Element 999 is the last one written before
        // growing and element 1000 the first new one.
        QCOMPARE(a[999], 999.0f);
        QCOMPARE(a[1000], 0.0f);
        QCOMPARE(a[a.size() - 1], 0.0f);
        // Leaves a value in the far end, so that shrinking and growing again would bring it back
        // if the memory were simply reused.
        a[a.size() - 1] = 7.0f;
        // Elements given up and taken back read as zero again.
        a.resize(10);
        a.resize(size_t(3) << 20);
        QCOMPARE(a[9], 9.0f);
        // This element held 10 before the array shrank to ten elements, so zero here shows that it
        // was cleared.
        QCOMPARE(a[10], 0.0f);
        QCOMPARE(a[a.size() - 1], 0.0f);
        PageArray<float> b = std::move(a);
        QCOMPARE(b[5], 5.0f);
        // A moved-from array is empty and no longer refers to the memory, which now belongs to b.
        QCOMPARE(a.size(), size_t(0));
    }
};

VEXLO_TEST_CLASS(KernelsTest)
#include "KernelsTest.moc"
